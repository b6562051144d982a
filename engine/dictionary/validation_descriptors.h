#pragma once
// Validations: named rules on a table's fields. A field owns a holder of field-level validations and the
// fields descriptor a holder of record-level ones. A minimum and maximum for a field's value, a rule that
// a field's value must not change, and an SQL CHECK constraint over the record (server only). The
// validation engines enforce them on the server, the client or both, as each validation's ApplyAt says.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dictionary/default_descriptors.h"
#include "engine/dictionary/dictionary_item.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/key_descriptors.h"
#include "engine/dictionary/named_descriptor_holder.h"

namespace kr::os {
class Variant;
}

namespace kr {

class TkrBaseFieldValidationDescriptor : public TkrDictionaryItem {
  public:
    using Class =
        TkrDescriptorClassOf<TkrBaseFieldValidationDescriptor, TkrDescriptorOwner*, std::u16string_view>;
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    // The name must be a valid identifier (10068); a new validation applies on the server.
    TkrBaseFieldValidationDescriptor(TkrDescriptorOwner* aParent, std::u16string_view aName);

    const std::u16string& Name() const noexcept { return bvdName; }
    TkrApplyAtSet ApplyAt() const { return bvdGetApplyAt(); }
    void SetApplyAt(TkrApplyAtSet aValue) { bvdSetApplyAt(aValue); }
    virtual TkrApplyAtSet bvdGetApplyAt() const { return bvdApplyAt; }
    virtual void bvdSetApplyAt(TkrApplyAtSet aValue);
    // The field types the validation does not support: the BLOB types.
    virtual TkrFieldTypes bvdGetInvalidFieldTypes() const noexcept { return krBlobFieldTypes; }

    void CheckValid(bool aForBuild) override;
    // Same class and ApplyAt (the name is not compared).
    bool IsEqual(const TkrDictionaryItem& aItem) const override;
    void SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const override;
    void LoadFromReader(TkrReader& aReader) override;

  protected:
    TkrApplyAtSet StoredApplyAt() const noexcept { return bvdApplyAt; }

  private:
    std::u16string bvdName;
    TkrApplyAtSet bvdApplyAt = krApplyAtBit(aaServer);
};

// Base of the record-level validations.
class TkrBaseFieldsValidationDescriptor : public TkrBaseFieldValidationDescriptor {
  public:
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    TkrBaseFieldsValidationDescriptor(TkrDescriptorOwner* aParent, std::u16string_view aName);
};

// A field-level validation that compares the field's values through a key field of its own (created
// for the field the validation belongs to; it carries the locale and case settings). E is the class of
// its exceptions.
template <class E>
class TkrKeyedFieldValidationDescriptor : public TkrBaseFieldValidationDescriptor {
  public:
    ~TkrKeyedFieldValidationDescriptor() override;

    TkrKeyFieldDescriptor* KeyField() const noexcept { return fKeyField.get(); }
    // Replaces the key field by a new one of aClass (default TkrKeyFieldDescriptor).
    TkrKeyFieldDescriptor& AddKeyField(const TkrKeyFieldDescriptor::Class* aClass = nullptr);
    void RemoveKeyField();
    // The field the validation belongs to (8712 when there is none).
    TkrFieldDescriptor& Field() const;

    // The field type must be supported (10001); a missing key field is added.
    void CheckValid(bool aForBuild) override;
    bool IsEqual(const TkrDictionaryItem& aItem) const override;

  protected:
    TkrKeyedFieldValidationDescriptor(TkrDescriptorOwner* aParent, std::u16string_view aName);
    void WriteKeyField(TkrWriter& aWriter, int32_t aClientVersion) const;
    void ReadKeyField(TkrReader& aReader);

  private:
    std::unique_ptr<TkrKeyFieldDescriptor> fKeyField;
};

extern template class TkrKeyedFieldValidationDescriptor<EkrMinMaxValidationDescriptorException>;
extern template class TkrKeyedFieldValidationDescriptor<EkrNoChangeValidationDescriptorException>;

// A minimum and a maximum, each in the field's record form (exactly the field's length) or empty.
class TkrMinMaxValidationDescriptor
    : public TkrKeyedFieldValidationDescriptor<EkrMinMaxValidationDescriptorException> {
  public:
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    TkrMinMaxValidationDescriptor(TkrDescriptorOwner* aParent, std::u16string_view aName);

    const std::vector<uint8_t>& Min() const noexcept { return mmvdMin; }
    const std::vector<uint8_t>& Max() const noexcept { return mmvdMax; }
    // Null for no bound. Setting null or unassigned removes the bound; a value that does not convert to
    // the field leaves no bound and raises.
    os::Variant MinAsVariant() const;
    void SetMinAsVariant(const os::Variant& aValue);
    os::Variant MaxAsVariant() const;
    void SetMaxAsVariant(const os::Variant& aValue);

    bool IsEqual(const TkrDictionaryItem& aItem) const override;
    void SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const override;
    void LoadFromReader(TkrReader& aReader) override;

  private:
    os::Variant BoundAsVariant(const std::vector<uint8_t>& aBound) const;
    void SetBound(std::vector<uint8_t>& aBound, const os::Variant& aValue);

    std::vector<uint8_t> mmvdMin;
    std::vector<uint8_t> mmvdMax;
};

// The field's value must not change once stored.
class TkrNoChangeValidationDescriptor
    : public TkrKeyedFieldValidationDescriptor<EkrNoChangeValidationDescriptorException> {
  public:
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    TkrNoChangeValidationDescriptor(TkrDescriptorOwner* aParent, std::u16string_view aName);

    void SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const override;
    void LoadFromReader(TkrReader& aReader) override;
};

// An SQL CHECK condition over the record; applies on the server only.
class TkrSqlCheckValidationDescriptor : public TkrBaseFieldsValidationDescriptor {
  public:
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    TkrSqlCheckValidationDescriptor(TkrDescriptorOwner* aParent, std::u16string_view aName);

    const std::u16string& Constraint() const noexcept { return scvdConstraint; }
    void SetConstraint(std::u16string_view aValue);
    const std::u16string& ErrorMessage() const noexcept { return scvdErrorMessage; }
    void SetErrorMessage(std::u16string_view aValue);

    // Never on the client.
    TkrApplyAtSet bvdGetApplyAt() const override;
    void bvdSetApplyAt(TkrApplyAtSet aValue) override;

    bool IsEqual(const TkrDictionaryItem& aItem) const override;
    void SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const override;
    void LoadFromReader(TkrReader& aReader) override;

  private:
    std::u16string scvdConstraint;
    std::u16string scvdErrorMessage;
};

// --- Holders --------------------------------------------------------------------------------------------

extern template class TkrNamedDescriptorHolder<TkrBaseFieldValidationDescriptor,
                                               EkrFieldValidationsDescriptorException>;

// The validations of a field, in order; names are unique ignoring case.
class TkrFieldValidationsDescriptor
    : public TkrNamedDescriptorHolder<TkrBaseFieldValidationDescriptor,
                                      EkrFieldValidationsDescriptorException> {
  public:
    using Class = TkrValidationsContainerClass;
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    explicit TkrFieldValidationsDescriptor(TkrDescriptorOwner* aParent);

    // The class every validation of the holder derives from.
    virtual const TkrBaseFieldValidationDescriptor::Class& BaseValidationClass() const noexcept;

    int32_t ValidationCount() const noexcept { return Count(); }
    TkrBaseFieldValidationDescriptor& ValidationDescriptor(int32_t aIndex) const { return At(aIndex); }
    // Appends a validation of aClass (default BaseValidationClass): 10068 for an invalid name, 10009 for
    // a name present, 9986 for a class that does not derive from BaseValidationClass.
    TkrBaseFieldValidationDescriptor& AddValidation(
        std::u16string_view aName, const TkrBaseFieldValidationDescriptor::Class* aClass = nullptr);
    void RemoveValidation(int32_t aInx) { RemoveAt(aInx); }
    void RemoveValidation(std::u16string_view aName) { RemoveNamed(aName); }
    int32_t GetValidationDescriptorFromName(std::u16string_view aName) const noexcept {
        return IndexOfName(aName);
    }
    void Clear() noexcept { ClearItems(); }

  protected:
    TkrBaseFieldValidationDescriptor& AddNamed(
        std::u16string_view aName, const TkrBaseFieldValidationDescriptor::Class* aClass) override {
        return AddValidation(aName, aClass);
    }
};

// The record-level validations of a table.
class TkrFieldsValidationsDescriptor : public TkrFieldValidationsDescriptor {
  public:
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    explicit TkrFieldsValidationsDescriptor(TkrDescriptorOwner* aParent);

    const TkrBaseFieldValidationDescriptor::Class& BaseValidationClass() const noexcept override;
};

}  // namespace kr
