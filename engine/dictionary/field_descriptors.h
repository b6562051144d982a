#pragma once
// Field descriptors and the record layout of a table. The fields descriptor owns the fields in order and
// fixes every record buffer of the table:
//   bytes 0 .. LogRecLen-1      the field values, packed in field order (each in its native form)
//   LogRecLenAlign ..            the null bitmap: (FieldCount + 31) / 32 little-endian 32-bit words, bit i
//                                set when field i is null (LogRecLenAlign is LogRecLen rounded up to a
//                                multiple of 4, or LogRecLen itself in a version-1 dictionary)
// A fresh record is all zero except the first (FieldCount + 7) / 8 bitmap bytes, which are 0xFF. Values
// are read and written at their offsets byte by byte; nothing relies on the compiler's struct layout.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/dictionary/dictionary_item.h"
#include "engine/dictionary/locale_descriptor.h"

namespace kr::os {
class Variant;
}

namespace kr {

class TkrBaseDefaultValueDescriptor;
class TkrAbstractCursor;
class TkrFieldsDescriptor;

// Copies a field's aLength bytes from aSource to aTarget, or zeroes them without aSource.
void krStoreFieldBytes(uint8_t* aTarget, const void* aSource, int32_t aLength) noexcept;

// Classes of the validations containers (validation_descriptors.h): field-level
// (TkrFieldValidationsDescriptor) and record-level (TkrFieldsValidationsDescriptor). Both share one
// registry; streams name the class of a container.
using TkrValidationsContainerClass = TkrDescriptorClassOf<TkrDictionaryItem, TkrDescriptorOwner*>;

// What a field tells filter engines about itself.
class IkrFieldDescriptor {
  public:
    virtual std::u16string_view GetFieldName() const = 0;
    virtual TkrFieldType GetFieldType() const = 0;
    virtual int32_t GetFieldUnits() const = 0;
    virtual int32_t GetFieldDecPl() const = 0;
    virtual TkrLocaleDescriptor* ldiOuterGetUsedLocaleDescriptor() const = 0;
    virtual uint16_t ldiGetUsedStorageCodePage() const = 0;

  protected:
    ~IkrFieldDescriptor() = default;
};

// What filter engines use to read the fields of a buffer (records here, keys in the key engines).
class IkrFieldsSource {
  public:
    // False when aField is out of range. Otherwise the field's type, units (for a ShortString its
    // length byte, with aValue at the characters), null flag, address and code page; with no buffer the
    // field is null and nothing is read.
    virtual bool GetFieldForFilter(int32_t aField, std::u16string_view aName, const uint8_t* aData,
                                   TkrFieldType& aType, int32_t& aSize, bool& aIsNull, const uint8_t*& aValue,
                                   uint16_t& aCodePage) const = 0;
    virtual os::Variant GetFieldAsVariant(const uint8_t* aBuffer, int32_t aField) const = 0;
    virtual bool BlobsSupported() const = 0;
    virtual int32_t GetFieldFromName(std::u16string_view aName) const = 0;
    virtual int32_t GetFieldCount() const = 0;
    virtual IkrFieldDescriptor* GetFieldDescriptor(int32_t aIndex) const = 0;
    virtual TkrAbstractCursor* GetCursor() const = 0;
    virtual int32_t GetFieldsOffset() const = 0;

  protected:
    ~IkrFieldsSource() = default;
};

class TkrFieldDescriptor : public TkrLocalizedDictionaryItem, public IkrFieldDescriptor {
  public:
    using Class = TkrDescriptorClassOf<TkrFieldDescriptor, TkrDescriptorOwner*, std::u16string_view,
                                       std::u16string_view, TkrFieldType, int32_t, int32_t, bool>;
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    // The name must be a valid identifier (10038); units, decimals, required and length are set up by
    // the type's rules. A subclass with rules of its own runs UpdateSetup in its constructor.
    TkrFieldDescriptor(TkrDescriptorOwner* aParent, std::u16string_view aName, std::u16string_view aDesc,
                       TkrFieldType aType, int32_t aUnits, int32_t aDecPl, bool aRequired);
    ~TkrFieldDescriptor() override;

    // The set-up rules of the field types; a subclass may change them.
    virtual void SetupField(TkrFieldType aType, int32_t& aUnits, int32_t& aDecPl, bool& aRequired,
                            int32_t& aLength) const;
    void UpdateSetup();

    const std::u16string& Name() const noexcept { return fdName; }
    const std::u16string& NameLowerCase() const noexcept { return fdNameLowerCase; }
    int32_t Number() const noexcept { return fdNumber; }
    const std::u16string& Desc() const noexcept { return fdDesc; }
    void SetDesc(std::u16string_view aDesc);
    TkrFieldType Type() const noexcept { return fdType; }
    int32_t Units() const noexcept { return fdUnits; }
    // New units; the type's set-up fixes the length, and the offsets of the fields after it follow.
    void SetUnits(int32_t aUnits);
    int32_t DecPl() const noexcept { return fdDecPl; }
    int32_t Offset() const noexcept { return fdOffset; }
    int32_t Length() const noexcept { return fdLength; }
    bool Required() const noexcept { return fdRequired; }
    bool NoClientAccess() const noexcept { return fdNoClientAccess; }
    void SetNoClientAccess(bool aValue);

    // Renames the field: identifier check (10038), 10009 when the fields descriptor already finds a
    // field under the new name (this one under another letter case included).
    void ChangeName(std::u16string_view aNewName);

    TkrBaseDefaultValueDescriptor* DefaultValue() const noexcept { return fdDefaultValue.get(); }
    // Replaces the default by a new one of aClass (default TkrConstDefaultValueDescriptor).
    TkrBaseDefaultValueDescriptor& AddDefaultValue(const TkrDescriptorClass* aClass = nullptr);
    void RemoveDefaultValue();
    // The field's validations container, or nullptr.
    TkrDictionaryItem* Validations() const noexcept { return fdValidations.get(); }
    TkrDictionaryItem& AddValidations(const TkrValidationsContainerClass* aClass = nullptr);
    void RemoveValidations();
    TkrDictionaryItem& EnsureValidations();

    // The field value of a buffer of the field's bytes as a variant (null without a buffer).
    os::Variant GetBufferAsVariant(const uint8_t* aFieldBuffer) const;
    // Writes a value into the field's bytes; empty or null writes zero bytes. A failed conversion
    // leaves the bytes zeroed and raises.
    void SetBufferAsVariant(uint8_t* aFieldBuffer, const os::Variant& aValue) const;

    // "[3] City - NullString(40)".
    std::u16string ToString() const override;

    // IkrFieldDescriptor
    std::u16string_view GetFieldName() const override { return fdName; }
    TkrFieldType GetFieldType() const override { return fdType; }
    int32_t GetFieldUnits() const override { return fdUnits; }
    int32_t GetFieldDecPl() const override { return fdDecPl; }
    TkrLocaleDescriptor* ldiOuterGetUsedLocaleDescriptor() const override {
        return TkrLocalizedDictionaryItem::ldiOuterGetUsedLocaleDescriptor();
    }
    uint16_t ldiGetUsedStorageCodePage() const override { return UsedStorageCodePage(); }

    bool FindRelatedDescriptorOfType(const TkrDescriptorClass& aClass, TkrDictionaryItem*& aDescriptor,
                                     TkrDictionaryItem* aFrom = nullptr) override;
    void CheckValid(bool aForBuild) override;
    bool IsEqual(const TkrDictionaryItem& aItem) const override;
    void SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const override;
    void LoadFromReader(TkrReader& aReader) override;

  private:
    friend class TkrFieldsDescriptor;

    std::u16string fdName;
    int32_t fdNumber = 0;
    std::u16string fdNameLowerCase;
    TkrFieldDescriptor* fdSameHashNext = nullptr;
    std::u16string fdDesc;
    TkrFieldType fdType;
    int32_t fdUnits;
    int32_t fdDecPl;
    int32_t fdOffset = 0;
    int32_t fdLength = 0;
    std::unique_ptr<TkrBaseDefaultValueDescriptor> fdDefaultValue;
    std::unique_ptr<TkrDictionaryItem> fdValidations;
    bool fdRequired;
    bool fdNoClientAccess = false;
};

class TkrFieldsDescriptor : public TkrDictionaryItem, public IkrFieldsSource, public IkrChangeNotifier {
  public:
    using Class = TkrDescriptorClassOf<TkrFieldsDescriptor, TkrDescriptorOwner*>;
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    explicit TkrFieldsDescriptor(TkrDescriptorOwner* aParent);
    ~TkrFieldsDescriptor() override;

    int32_t FieldCount() const noexcept { return static_cast<int32_t>(fFields.size()); }
    TkrFieldDescriptor& FieldDescriptor(int32_t aIndex) const { return *fFields.at(aIndex); }

    // The layout. RecordLength needs the dictionary root above unless caching is active (8712).
    int32_t RecordLength() const;
    int32_t LogicalRecordLength() const noexcept { return fsdLogRecLenAlign; }
    int32_t LogRecLen() const noexcept { return fsdLogRecLen; }
    int32_t LogRecLenAlign() const noexcept { return fsdLogRecLenAlign; }
    int32_t FieldsOffset() const noexcept { return 0; }

    // List changes (read-only guard, identifier check 10038, duplicate names 10009, ranges 9999).
    TkrFieldDescriptor& AddField(std::u16string_view aName, std::u16string_view aDesc, TkrFieldType aType,
                                 int32_t aUnits, int32_t aDecPl, bool aRequired,
                                 const TkrFieldDescriptor::Class* aClass = nullptr);
    TkrFieldDescriptor& InsertFieldAt(int32_t aInx, std::u16string_view aName, std::u16string_view aDesc,
                                      TkrFieldType aType, int32_t aUnits, int32_t aDecPl, bool aRequired,
                                      const TkrFieldDescriptor::Class* aClass = nullptr);
    void MoveField(int32_t aFrom, int32_t aTo);
    // A position out of range does nothing; a registered item may veto (15502).
    void RemoveField(int32_t aInx);
    void Clear(bool aNotify);
    // Offsets, lengths and set-up recomputed from the fields (after reading a stream, for instance).
    void UpdateSetupAndOffsets();
    void UpdateLogRecLenAlign() noexcept;

    // The field number of a name (ASCII letters compared without case), or -1.
    int32_t GetFieldFromName(std::u16string_view aName) const override;
    // The same with a name already lowered.
    int32_t GetFieldFromNameFast(std::u16string_view aLowerName) const noexcept;
    // Every field name in order with its descriptor.
    std::vector<std::pair<std::u16string, TkrFieldDescriptor*>> GetFields() const;

    // Record access. aData is a record buffer of RecordLength bytes; the checked forms raise 9999.
    void InitRecord(uint8_t* aData) const;
    bool IsRecordFieldNull(int32_t aField, const uint8_t* aData) const;
    // Inline: every row's reads and copies test the bit.
    bool IsRecordFieldNullFast(int32_t aField, const uint8_t* aData) const noexcept {
        return aData == nullptr || ((aData[fsdLogRecLenAlign + (aField >> 3)] >> (aField & 7)) & 1) != 0;
    }
    // Copies the field's bytes to aValue (when given and the field has a value).
    void GetRecordField(int32_t aField, const uint8_t* aData, bool& aIsNull, void* aValue) const;
    // With aValue: clears the null bit and copies the bytes in; without: sets the bit and zeroes them.
    void SetRecordField(int32_t aField, uint8_t* aData, const void* aValue) const;
    void SetRecordFieldNull(int32_t aField, uint8_t* aData, bool aIsNull) const;
    // The field's address, or nullptr when there is no buffer or the field is null (no range check).
    const uint8_t* GetRecordFieldForFilter(int32_t aField, const uint8_t* aData) const noexcept;
    bool GetRecordFieldForFilter(int32_t aField, const uint8_t* aData, TkrFieldType& aType, int32_t& aSize,
                                 const uint8_t*& aValue) const noexcept;
    // Fields as variants: null for a null field; setting empty or null makes the field null.
    os::Variant GetFieldByIndexAsVariant(const uint8_t* aRecordBuffer, int32_t aIndex) const;
    void SetFieldByIndexAsVariant(uint8_t* aRecordBuffer, int32_t aIndex, const os::Variant& aValue) const;
    os::Variant GetFieldByNameAsVariant(const uint8_t* aRecordBuffer, std::u16string_view aName) const;
    void SetFieldByNameAsVariant(uint8_t* aRecordBuffer, std::u16string_view aName,
                                 const os::Variant& aValue) const;

    // The first AutoInc / RecRev field: aField is its number, or FieldCount when there is none.
    bool HasAutoIncField(int32_t& aField) const noexcept;
    bool HasRecRevField(int32_t& aField) const noexcept;
    // The numbers of the BLOB fields (into aBlobFields when given).
    bool HasBlobFields(std::vector<int32_t>* aBlobFields) const;
    // Same count, lengths and storage of every field; the BLOB fields of a match go to aBlobFields.
    bool HasSameFields(const TkrFieldsDescriptor& aSource, std::vector<int32_t>* aBlobFields) const;
    // "name: value" per field ("<?>" for null), each line ended by CR LF.
    std::u16string RecordBufferToString(const uint8_t* aRecordBuffer) const;

    // Record-level validations container, or nullptr.
    TkrDictionaryItem* Validations() const noexcept { return fsdValidations.get(); }
    TkrDictionaryItem& AddValidations(const TkrValidationsContainerClass* aClass = nullptr);
    void RemoveValidations();
    TkrDictionaryItem& EnsureValidations();

    // Slot in which the validation engines keep the engine class found for this descriptor.
    const void* CachedEngineClass() const noexcept {
        return fsdCachedEngineClass.load(std::memory_order_acquire);
    }
    void SetCachedEngineClass(const void* aClass) const noexcept {
        fsdCachedEngineClass.store(aClass, std::memory_order_release);
    }

    // Change notifications.
    void AddChangeNotify(TkrDictionaryItem* aItem) override { fsdFieldChangeNotifies.Add(aItem); }
    void RemoveChangeNotify(TkrDictionaryItem* aItem) override { fsdFieldChangeNotifies.Remove(aItem); }
    IkrChangeNotifier* AsChangeNotifier() noexcept override { return this; }
    void fsdFieldChangeNotification(bool aBefore, int32_t aOldField, int32_t aNewField);

    // IkrFieldsSource
    bool GetFieldForFilter(int32_t aField, std::u16string_view aName, const uint8_t* aData,
                           TkrFieldType& aType, int32_t& aSize, bool& aIsNull, const uint8_t*& aValue,
                           uint16_t& aCodePage) const override;
    os::Variant GetFieldAsVariant(const uint8_t* aBuffer, int32_t aField) const override;
    bool BlobsSupported() const override { return false; }
    int32_t GetFieldCount() const override { return FieldCount(); }
    IkrFieldDescriptor* GetFieldDescriptor(int32_t aIndex) const override { return &FieldDescriptor(aIndex); }
    TkrAbstractCursor* GetCursor() const override { return nullptr; }
    int32_t GetFieldsOffset() const override { return 0; }

    void diActivateCaching() override;
    void diDeactivateCaching() override;
    bool FindRelatedDescriptorOfType(const TkrDescriptorClass& aClass, TkrDictionaryItem*& aDescriptor,
                                     TkrDictionaryItem* aFrom = nullptr) override;
    void CheckValid(bool aForBuild) override;
    bool IsEqual(const TkrDictionaryItem& aItem) const override;
    void SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const override;
    void LoadFromReader(TkrReader& aReader) override;

  private:
    // The range check inline; the error out of line.
    void CheckFieldIndex(int32_t aField) const {
        if (aField < 0 || aField >= FieldCount()) RaiseFieldIndex(aField);
    }
    [[noreturn]] void RaiseFieldIndex(int32_t aField) const;
    // Version of the dictionary root above (8712 without one).
    int32_t DictionaryVersion() const;
    int32_t ComputeRecordLength() const;
    // Recomputes numbers and offsets from field aFrom on, then the logical lengths.
    void Relayout(int32_t aFrom);
    void AlignByVersion();
    std::unique_ptr<TkrFieldDescriptor> NewField(std::u16string_view aName, std::u16string_view aDesc,
                                                 TkrFieldType aType, int32_t aUnits, int32_t aDecPl,
                                                 bool aRequired, const TkrFieldDescriptor::Class* aClass);
    void DropHashBuckets() noexcept;

    std::unique_ptr<TkrDictionaryItem> fsdValidations;
    int32_t fsdLogRecLen = 0;
    int32_t fsdLogRecLenAlign = 0;
    int32_t fsdCachedGetRecordLength = 0;
    TkrChangeNotifyList fsdFieldChangeNotifies;
    mutable std::atomic<const void*> fsdCachedEngineClass{nullptr};
    std::vector<TkrFieldDescriptor*> fsdFieldHashList;
    std::vector<std::unique_ptr<TkrFieldDescriptor>> fFields;
};

// Null-bitmap size of a record with aFieldCount fields, in bytes (whole 32-bit words).
constexpr int32_t krNullBitmapSize(int32_t aFieldCount) noexcept { return (aFieldCount + 31) / 32 * 4; }

}  // namespace kr
