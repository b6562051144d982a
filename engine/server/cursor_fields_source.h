#pragma once
// A fields source that hands every call on to another one, chosen at the moment of the call: the server
// cursors answer record filters with their table's fields and key filters with the key fields of the index
// they are switched to. Without a target there are no fields.
#include "engine/dictionary/field_descriptors.h"

namespace kr {

class TkrForwardingFieldsSource : public IkrFieldsSource {
  public:
    explicit TkrForwardingFieldsSource(TkrAbstractCursor* aCursor) : ffsCursor(aCursor) {}

    bool GetFieldForFilter(int32_t aField, std::u16string_view aName, const uint8_t* aData,
                           TkrFieldType& aType, int32_t& aSize, bool& aIsNull, const uint8_t*& aValue,
                           uint16_t& aCodePage) const override {
        const IkrFieldsSource* target = Target();
        return target != nullptr &&
               target->GetFieldForFilter(aField, aName, aData, aType, aSize, aIsNull, aValue, aCodePage);
    }
    os::Variant GetFieldAsVariant(const uint8_t* aBuffer, int32_t aField) const override {
        const IkrFieldsSource* target = Target();
        return target != nullptr ? target->GetFieldAsVariant(aBuffer, aField) : os::Variant();
    }
    bool BlobsSupported() const override { return false; }
    int32_t GetFieldFromName(std::u16string_view aName) const override {
        const IkrFieldsSource* target = Target();
        return target != nullptr ? target->GetFieldFromName(aName) : -1;
    }
    int32_t GetFieldCount() const override {
        const IkrFieldsSource* target = Target();
        return target != nullptr ? target->GetFieldCount() : 0;
    }
    IkrFieldDescriptor* GetFieldDescriptor(int32_t aIndex) const override {
        const IkrFieldsSource* target = Target();
        return target != nullptr ? target->GetFieldDescriptor(aIndex) : nullptr;
    }
    TkrAbstractCursor* GetCursor() const override { return ffsCursor; }
    int32_t GetFieldsOffset() const override {
        const IkrFieldsSource* target = Target();
        return target != nullptr ? target->GetFieldsOffset() : 0;
    }

  protected:
    ~TkrForwardingFieldsSource() = default;
    // The source the calls go to now; nullptr: none.
    virtual const IkrFieldsSource* Target() const = 0;

  private:
    TkrAbstractCursor* ffsCursor;
};

}  // namespace kr
