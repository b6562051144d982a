#pragma once
// Validation engines: the validations of a table (per field, per record, and the fields' Required flag)
// become a tree of engines that checks a record before it is written: a new record on insert (no old
// record), an edited record against its stored version on modify. A validations handler holds the tree
// for one side, server or client:
//   handler -> the record-level container first, then one container per field in field order
//   field container -> the not-null check (server side, required fields) first, then the field's
//                      validations in their order
// The first check that fails raises; later checks do not run. A failure names the validation and the
// field: `Field validation "$required" for field "Name" failed: Field value required.`
//
// The SQL CHECK validation evaluates its condition through a statement class that the SQL engine plugs
// in (krSetSqlCheckStatementClass); without one every CHECK fails with 12289.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/dictionary/default_descriptors.h"
#include "engine/dictionary/dictionary_item.h"
#include "engine/foundation/exceptions.h"

namespace kr::os {
class Variant;
}

namespace kr {

class TkrFieldDescriptor;
class TkrFieldsDescriptor;
class TkrBaseFieldValidationDescriptor;
class TkrFieldValidationsDescriptor;
class TkrFieldsValidationsDescriptor;
class TkrMinMaxValidationDescriptor;
class TkrNoChangeValidationDescriptor;
class TkrSqlCheckValidationDescriptor;
class TkrCompositeKeyFieldEngine;
class IkrEngineCursor;
class TkrBaseValidationsEngine;
class TkrBaseValidationEngine;

KR_DECLARE_EXCEPTION(EkrBaseValidationEngineException, EkrBaseException);
KR_DECLARE_EXCEPTION(EkrBaseFieldValidationEngineException, EkrBaseValidationEngineException);
KR_DECLARE_EXCEPTION(EkrMinMaxValidationEngineException, EkrBaseFieldValidationEngineException);
KR_DECLARE_EXCEPTION(EkrNoChangeValidationEngineException, EkrBaseFieldValidationEngineException);
KR_DECLARE_EXCEPTION(EkrNotNullValidationEngineException, EkrBaseFieldValidationEngineException);
KR_DECLARE_EXCEPTION(EkrSqlCheckValidationEngineException, EkrBaseFieldValidationEngineException);
KR_DECLARE_EXCEPTION(EkrFieldsValidationsEngineException, EkrBaseValidationEngineException);
KR_DECLARE_EXCEPTION(EkrFieldValidationsEngineException, EkrBaseValidationEngineException);

// --- The CHECK statement contract ----------------------------------------------------------------------

// What the SQL engine's CHECK statement fills in. The statement is compiled once at construction (a
// syntax error raises there) and evaluated per check; the record pointers are set only while a check
// runs.
class TkrBaseSqlCheckStatement : public TkrObject {
  public:
    TkrBaseSqlCheckStatement(const TkrFieldsDescriptor& aFieldsDescriptor,
                             const TkrFieldDescriptor* aFieldDescriptor, IkrEngineCursor* aCursor);

    // True when the check passes; an exception of the evaluation counts as a failed check.
    bool ValidateField(const uint8_t* aOldField, const uint8_t* aOldRecord, const uint8_t* aNewField,
                       const uint8_t* aNewRecord);

    virtual bool BlobsSupported() const { return false; }
    virtual os::Variant BlobAsVariant(const TkrFieldDescriptor& aFieldDescriptor, int64_t aBlobNr, bool aOld);
    // Resolves the condition's columns of the record now, raising for an unknown one; columns inside
    // sub-queries are left to the first evaluation. Called before a CHECK joins a table, never when a
    // table opens (a table must open whatever its CHECKs name). Nothing to do by default.
    virtual void ResolveRecordColumns() {}

    // Column names of the condition, compared in upper case: "NEW" / "OLD" (field-level checks only) are
    // the checked field of the new / old record, "OLD$<field>" a field of the old record, a field name a
    // field of the new record. Answers the column index (-1: unknown) and the column's description.
    int32_t ResolveColumn(std::u16string_view aName, TkrFieldType& aType, int32_t& aSize, int32_t& aDecPl,
                          const TkrFieldDescriptor*& aField) const;
    // The value of a resolved column during an evaluation (null for a missing record or a null field).
    os::Variant ColumnValue(int32_t aIndex);

    const TkrFieldsDescriptor& bscsFieldsDescriptor;
    const TkrFieldDescriptor* const bscsFieldDescriptor;
    IkrEngineCursor* const bscsCursor;

  protected:
    // The evaluation: true unless the condition is false.
    virtual bool Evaluate() = 0;

    const uint8_t* bscsOldRecord = nullptr;
    const uint8_t* bscsOldField = nullptr;
    const uint8_t* bscsNewRecord = nullptr;
    const uint8_t* bscsNewField = nullptr;
};

// The statement class's constructor: (fields, checked field or nullptr, cursor, CHECK text).
using TkrSqlCheckStatementFactory = std::unique_ptr<TkrBaseSqlCheckStatement> (*)(
    const TkrFieldsDescriptor& aFieldsDescriptor, const TkrFieldDescriptor* aFieldDescriptor,
    IkrEngineCursor* aCursor, std::u16string_view aSqlText);
// Sets the class when none is set (answers whether it was taken); clearing takes only the class set.
bool krSetSqlCheckStatementClass(TkrSqlCheckStatementFactory aFactory) noexcept;
void krClearSqlCheckStatementClass(TkrSqlCheckStatementFactory aFactory) noexcept;
TkrSqlCheckStatementFactory krSqlCheckStatementClass() noexcept;

// --- Validation engines ---------------------------------------------------------------------------------

class TkrBaseValidationEngine : public TkrObject {
  public:
    using Class = TkrDescriptorClassOf<TkrBaseValidationEngine, TkrBaseValidationsEngine&,
                                       const TkrBaseFieldValidationDescriptor&, IkrEngineCursor*>;
    static const Class ClassInfo;
    virtual const Class& ClassType() const noexcept { return ClassInfo; }
    static TkrDescriptorRegistry& GetList();

    // nullptr when the descriptor's ApplyAt lacks the side; 15503 "Unknown Validation engine" for a
    // class nobody registered.
    static std::unique_ptr<TkrBaseValidationEngine> CreateFor(
        TkrBaseValidationsEngine& aParent, const TkrBaseFieldValidationDescriptor* aDescriptor,
        TkrApplyAt aApplyAt, IkrEngineCursor* aCursor);

    const std::u16string& Name() const noexcept { return bveName; }

  protected:
    TkrBaseValidationEngine(TkrBaseValidationsEngine& aParent,
                            const TkrBaseFieldValidationDescriptor* aDescriptor, IkrEngineCursor* aCursor);

    TkrBaseValidationsEngine* bveParent;
    const TkrBaseFieldValidationDescriptor* bveDescriptor;
    std::u16string bveName;
    IkrEngineCursor* bveCursor;
};

class TkrBaseFieldValidationEngine : public TkrBaseValidationEngine {
  public:
    // aOldField / aNewField point at the field in the records, nullptr for no record or a null field.
    virtual void ValidateField(const uint8_t* aOldField, const uint8_t* aOldRecord, const uint8_t* aNewField,
                               const uint8_t* aNewRecord) = 0;

  protected:
    TkrBaseFieldValidationEngine(TkrBaseValidationsEngine& aParent,
                                 const TkrBaseFieldValidationDescriptor* aDescriptor,
                                 IkrEngineCursor* aCursor);
    // The text after "failed: " (the standard message of the code by default).
    virtual std::u16string bfvGetErrorMessage() const;
    // Raises the engine's exception class with aErrorCode and the decorated message.
    [[noreturn]] virtual void bfvRaiseValidationError(uint32_t aErrorCode) const = 0;
    std::u16string bfvValidationMessage() const;

    std::u16string bfvFieldName;  // empty for record-level engines
};

class TkrBaseFieldsValidationEngine : public TkrBaseFieldValidationEngine {
  public:
    virtual void ValidateRecord(const uint8_t* aOldRecord, const uint8_t* aNewRecord) = 0;

  protected:
    using TkrBaseFieldValidationEngine::TkrBaseFieldValidationEngine;
};

class TkrMinMaxValidationEngine : public TkrBaseFieldValidationEngine {
  public:
    static const Class ClassInfo;
    const Class& ClassType() const noexcept override { return ClassInfo; }
    TkrMinMaxValidationEngine(TkrBaseValidationsEngine& aParent,
                              const TkrBaseFieldValidationDescriptor& aDescriptor, IkrEngineCursor* aCursor);
    ~TkrMinMaxValidationEngine() override;
    // A null value passes; 9730 below the minimum, 9731 above the maximum.
    void ValidateField(const uint8_t* aOldField, const uint8_t* aOldRecord, const uint8_t* aNewField,
                       const uint8_t* aNewRecord) override;

  protected:
    [[noreturn]] void bfvRaiseValidationError(uint32_t aErrorCode) const override;

  private:
    std::unique_ptr<TkrCompositeKeyFieldEngine> mmveKeyFieldEngine;
    std::vector<uint8_t> mmveMin;  // empty: no bound
    std::vector<uint8_t> mmveMax;
};

class TkrNoChangeValidationEngine : public TkrBaseFieldValidationEngine {
  public:
    static const Class ClassInfo;
    const Class& ClassType() const noexcept override { return ClassInfo; }
    TkrNoChangeValidationEngine(TkrBaseValidationsEngine& aParent,
                                const TkrBaseFieldValidationDescriptor& aDescriptor,
                                IkrEngineCursor* aCursor);
    ~TkrNoChangeValidationEngine() override;
    // Passes on insert, when both are null or the old one is null; 10502 when a value changes or goes.
    void ValidateField(const uint8_t* aOldField, const uint8_t* aOldRecord, const uint8_t* aNewField,
                       const uint8_t* aNewRecord) override;

  protected:
    [[noreturn]] void bfvRaiseValidationError(uint32_t aErrorCode) const override;

  private:
    std::unique_ptr<TkrCompositeKeyFieldEngine> ncveKeyFieldEngine;
};

class TkrNotNullValidationEngine : public TkrBaseFieldValidationEngine {
  public:
    static const Class ClassInfo;
    const Class& ClassType() const noexcept override { return ClassInfo; }
    // Named "$required"; made for required fields on the server side (aDescriptor is not used).
    TkrNotNullValidationEngine(TkrBaseValidationsEngine& aParent,
                               const TkrBaseFieldValidationDescriptor& aDescriptor, IkrEngineCursor* aCursor);
    explicit TkrNotNullValidationEngine(TkrBaseValidationsEngine& aParent);
    // 9732 when the new field is null.
    void ValidateField(const uint8_t* aOldField, const uint8_t* aOldRecord, const uint8_t* aNewField,
                       const uint8_t* aNewRecord) override;

  protected:
    [[noreturn]] void bfvRaiseValidationError(uint32_t aErrorCode) const override;
};

class TkrSqlCheckValidationEngine : public TkrBaseFieldsValidationEngine {
  public:
    static const Class ClassInfo;
    const Class& ClassType() const noexcept override { return ClassInfo; }
    TkrSqlCheckValidationEngine(TkrBaseValidationsEngine& aParent,
                                const TkrBaseFieldValidationDescriptor& aDescriptor,
                                IkrEngineCursor* aCursor);
    ~TkrSqlCheckValidationEngine() override;
    // 9751 when the statement says no (or raised); 12289 without a statement class.
    void ValidateField(const uint8_t* aOldField, const uint8_t* aOldRecord, const uint8_t* aNewField,
                       const uint8_t* aNewRecord) override;
    void ValidateRecord(const uint8_t* aOldRecord, const uint8_t* aNewRecord) override;

  protected:
    std::u16string bfvGetErrorMessage() const override;
    [[noreturn]] void bfvRaiseValidationError(uint32_t aErrorCode) const override;

  private:
    const TkrSqlCheckValidationDescriptor* scveSqlCheckDescriptor;
    std::unique_ptr<TkrBaseSqlCheckStatement> scveSqlCheckStatement;
};

// --- Containers -----------------------------------------------------------------------------------------

class TkrBaseValidationsEngine : public TkrObject {
  public:
    using Class = TkrDescriptorClassOf<TkrBaseValidationsEngine, const TkrFieldsDescriptor&, int32_t,
                                       const TkrFieldValidationsDescriptor*, TkrApplyAt, IkrEngineCursor*>;
    virtual const Class& ClassType() const noexcept = 0;

    virtual void ValidateRecord(const uint8_t* aOldRecord, const uint8_t* aNewRecord) = 0;
    bool Empty() const noexcept { return veEngines.empty(); }
    const TkrFieldsDescriptor& FieldsDescriptor() const noexcept { return *bveFieldsDescriptor; }
    // The checked field, or nullptr for the record-level container.
    virtual const TkrFieldDescriptor* FieldDescriptor() const noexcept { return nullptr; }

  protected:
    explicit TkrBaseValidationsEngine(const TkrFieldsDescriptor& aFieldsDescriptor)
        : bveFieldsDescriptor(&aFieldsDescriptor) {}

    const TkrFieldsDescriptor* bveFieldsDescriptor;
    std::vector<std::unique_ptr<TkrBaseValidationEngine>> veEngines;
};

// The record-level validations (the field number argument is -1).
class TkrFieldsValidationsEngine : public TkrBaseValidationsEngine {
  public:
    static const Class ClassInfo;
    const Class& ClassType() const noexcept override { return ClassInfo; }
    static TkrDescriptorRegistry& GetList();
    TkrFieldsValidationsEngine(const TkrFieldsDescriptor& aFieldsDescriptor, int32_t aFieldIndex,
                               const TkrFieldValidationsDescriptor* aValidations, TkrApplyAt aApplyAt,
                               IkrEngineCursor* aCursor);
    void ValidateRecord(const uint8_t* aOldRecord, const uint8_t* aNewRecord) override;
};

class TkrFieldValidationsEngine : public TkrBaseValidationsEngine {
  public:
    static const Class ClassInfo;
    const Class& ClassType() const noexcept override { return ClassInfo; }
    static TkrDescriptorRegistry& GetList();
    // aValidations may be nullptr (a required field without validations).
    TkrFieldValidationsEngine(const TkrFieldsDescriptor& aFieldsDescriptor, int32_t aFieldIndex,
                              const TkrFieldValidationsDescriptor* aValidations, TkrApplyAt aApplyAt,
                              IkrEngineCursor* aCursor);
    void ValidateRecord(const uint8_t* aOldRecord, const uint8_t* aNewRecord) override;
    const TkrFieldDescriptor* FieldDescriptor() const noexcept override { return veFieldDescriptor; }
    int32_t FieldIndex() const noexcept { return veFieldIndex; }

  private:
    const TkrFieldDescriptor* veFieldDescriptor;
    int32_t veFieldIndex;
};

class TkrValidationsHandler : public TkrObject {
  public:
    // The handler for the side, or nullptr when no check results for it.
    static std::unique_ptr<TkrValidationsHandler> CreateFor(const TkrFieldsDescriptor& aFieldsDescriptor,
                                                            TkrApplyAt aApplyAt, IkrEngineCursor* aCursor);
    // Every container; raises on the first failure. aOldRecord is nullptr on insert.
    void ValidateRecord(const uint8_t* aOldRecord, const uint8_t* aNewRecord) const;
    // Only field aField's container, or the record-level one for -1; nothing when it has none.
    void ValidateField(const uint8_t* aOldRecord, const uint8_t* aNewRecord, int32_t aField) const;

  private:
    explicit TkrValidationsHandler(const TkrFieldsDescriptor& aFieldsDescriptor);

    const TkrFieldsDescriptor* vhFieldsDescriptor;
    std::vector<std::unique_ptr<TkrBaseValidationsEngine>> vhEngines;
    TkrBaseValidationsEngine* vhFieldsEngine = nullptr;
    std::vector<TkrBaseValidationsEngine*> vhEnginesByIndex;
};

}  // namespace kr
