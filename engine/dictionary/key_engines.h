#pragma once
// The key engines of ordinary indices.
//
// TkrCompKeyEngine: a key of record fields, one key-field engine per key field (key_field_engine.h).
//   bytes 0 .. (n + 7) / 8 - 1   null bitmap: bit i (byte i / 8, mask 1 << (i % 8)) set when key field i
//                                is null
//   then                         the key fields in order, each KeyLength bytes of its engine
// A cleared key is all zero except the bitmap bytes, which are 0xFF. A null key field is all zero.
// Nulls: both null are equal; a null sorts before a value (after it with InvertNull); descending key
// fields reverse only the values, never the place of nulls.
//
// TkrNoNullCompKeyEngine: the same without the bitmap (its key fields are all required), fields from
// offset 0.
//
// TkrRefKeyEngine: the record's reference number as a signed 64-bit little-endian integer (the
// sequential-access index), one field named "RefNr".
//
// Partial compares (CompareKey / CompareRecord with a field count and a partial length): a field count k
// compares the first k key fields; a partial length p adds the next key field compared on its first p
// characters (see key_field_engine.h for the reserved values). Field count 0 with partial length 0
// compares whole keys; field count 0 with a partial length compares key field 0 partially.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/dictionary/key_engine_base.h"
#include "engine/dictionary/key_field_engine.h"

namespace kr {

class TkrCompKeyEngine : public TkrBaseKeyEngine {
  public:
    static const Class ClassInfo;
    const Class& ClassType() const noexcept override { return ClassInfo; }

    // aDescriptor must be a composite key descriptor (the platform's invalid-cast error otherwise).
    explicit TkrCompKeyEngine(const TkrBaseKeyDescriptor& aDescriptor);
    ~TkrCompKeyEngine() override;

    // The descriptor must be a composite key, each key field one an engine can be made for.
    static void CheckValid(const TkrBaseKeyDescriptor& aDescriptor);

    int32_t KeyFieldCount() const noexcept { return ckeKeyFieldCount; }
    const TkrCompositeKeyFieldEngine& KeyFieldEngine(int32_t aIndex) const {
        return *ckeKeyFieldEngines.at(aIndex);
    }

    int32_t GetKeyFieldOffset(int32_t aIndex) const override;
    void ClearKey(uint8_t* aKey) const override;
    uint32_t BuildKey(const uint8_t* aRecord, uint8_t* aKey, int64_t aRefNr,
                      bool aIgnoreFilter) const override;
    int CompareKey(const uint8_t* aKey1, const uint8_t* aKey2, int32_t aFieldCount,
                   int32_t aPartialLen) const override;
    int CompareKey(const uint8_t* aKey1, const uint8_t* aKey2) const override;
    int CompareRecord(const uint8_t* aRecord1, int64_t aRefNr1, const uint8_t* aRecord2, int64_t aRefNr2,
                      int32_t aFieldCount, int32_t aPartialLen) const override;
    using TkrBaseKeyEngine::CompareRecord;
    // -1: every field (a single value for a key of one field, else an array); else field aField
    // (9999 "Invalid descriptor number." outside 0 .. n - 1).
    os::Variant KeyAsVariant(const uint8_t* aKey, int32_t aField) const override;
    bool KeyContainsNulls(const uint8_t* aKey) const override;
    // One key field that is a plain integer.
    TkrIntegerKeyForm IntegerKeyForm() const noexcept override;

    // IkrFieldsSource over a key buffer.
    bool GetFieldForFilter(int32_t aField, std::u16string_view aName, const uint8_t* aData,
                           TkrFieldType& aType, int32_t& aSize, bool& aIsNull, const uint8_t*& aValue,
                           uint16_t& aCodePage) const override;
    // A key field's name, or its name, "_" and its key-field engine's name when it has one (the first key
    // field of a name wins); -1 when none has it.
    int32_t GetFieldFromName(std::u16string_view aName) const override;
    int32_t GetFieldCount() const override { return ckeKeyFieldCount; }
    IkrFieldDescriptor* GetFieldDescriptor(int32_t aIndex) const override;
    int32_t GetFieldsOffset() const override { return ckeKeyOffset; }

  protected:
    TkrCompKeyEngine(const TkrBaseKeyDescriptor& aDescriptor, bool aNullFlags);

  private:
    // What a compare needs of one key field, in one place.
    struct KeyField {
        const TkrCompositeKeyFieldEngine* Engine;
        int32_t KeyOffset;     // in the key
        int32_t RecordOffset;  // in the record
        int32_t FieldNumber;   // bit in the record's null bitmap
        int8_t NullOrder;      // -1: nulls before values, +1: after
        bool FilterNull;
        bool FilterNonNull;
    };

    bool KeyFieldIsNull(const uint8_t* aKey, int32_t aIndex) const noexcept {
        return ckeNullFlags && ((aKey[aIndex >> 3] >> (aIndex & 7)) & 1) != 0;
    }
    bool RecordFieldIsNull(const uint8_t* aRecord, int32_t aFieldNumber) const noexcept {
        return ckeNullFlags &&
               ((aRecord[ckeRecordNullOffset + (aFieldNumber >> 3)] >> (aFieldNumber & 7)) & 1) != 0;
    }
    // One side null, the other not: where the null goes.
    static int NullAgainst(bool aFirstIsNull, const KeyField& aField) noexcept {
        return aFirstIsNull ? aField.NullOrder : -aField.NullOrder;
    }
    // Key fields 0 .. aCount - 1 in order, nulls placed; the first difference decides.
    int CompareKeyFields(const uint8_t* aKey1, const uint8_t* aKey2, int32_t aCount) const;
    // Neither key has a null bit set (always true without null flags): no field needs a null check.
    bool BothWithoutNulls(const uint8_t* aKey1, const uint8_t* aKey2) const noexcept {
        for (int32_t i = 0; i < ckeKeyOffset; ++i)
            if ((aKey1[i] | aKey2[i]) != 0) return false;
        return true;
    }
    // CompareKeyFields for keys without nulls.
    int CompareValues(const uint8_t* aKey1, const uint8_t* aKey2, int32_t aCount) const;
    // The number of key fields compared whole.
    int32_t FullFields(int32_t aFieldCount, int32_t aPartialLen) const noexcept;

    std::vector<std::unique_ptr<TkrCompositeKeyFieldEngine>> ckeKeyFieldEngines;
    std::vector<KeyField> ckeKeyFields;
    std::vector<std::pair<std::u16string, int32_t>> ckeKeyFieldNames;  // sorted, ASCII case ignored
    int32_t ckeKeyFieldCount = 0;
    int32_t ckeKeyOffset = 0;
    int32_t ckeRecordNullOffset = 0;
    bool ckeNullFlags;
};

class TkrNoNullCompKeyEngine : public TkrCompKeyEngine {
  public:
    static const Class ClassInfo;
    const Class& ClassType() const noexcept override { return ClassInfo; }

    explicit TkrNoNullCompKeyEngine(const TkrBaseKeyDescriptor& aDescriptor);
};

class TkrRefKeyEngine : public TkrBaseKeyEngine, public IkrFieldDescriptor {
  public:
    static const Class ClassInfo;
    const Class& ClassType() const noexcept override { return ClassInfo; }

    explicit TkrRefKeyEngine(const TkrBaseKeyDescriptor& aDescriptor);
    // The descriptor must be a reference key descriptor.
    static void CheckValid(const TkrBaseKeyDescriptor& aDescriptor);

    void ClearKey(uint8_t* aKey) const override;
    // The key is aRefNr; the record is read only by the index filter.
    uint32_t BuildKey(const uint8_t* aRecord, uint8_t* aKey, int64_t aRefNr,
                      bool aIgnoreFilter) const override;
    int CompareKey(const uint8_t* aKey1, const uint8_t* aKey2, int32_t aFieldCount,
                   int32_t aPartialLen) const override;
    int CompareKey(const uint8_t* aKey1, const uint8_t* aKey2) const override;
    // By the reference numbers alone.
    int CompareRecord(const uint8_t* aRecord1, int64_t aRefNr1, const uint8_t* aRecord2, int64_t aRefNr2,
                      int32_t aFieldCount, int32_t aPartialLen) const override;
    using TkrBaseKeyEngine::CompareRecord;
    os::Variant KeyAsVariant(const uint8_t* aKey, int32_t aField) const override;
    // A signed 64-bit integer.
    TkrIntegerKeyForm IntegerKeyForm() const noexcept override;

    // IkrFieldsSource: one field "RefNr".
    bool GetFieldForFilter(int32_t aField, std::u16string_view aName, const uint8_t* aData,
                           TkrFieldType& aType, int32_t& aSize, bool& aIsNull, const uint8_t*& aValue,
                           uint16_t& aCodePage) const override;
    int32_t GetFieldFromName(std::u16string_view aName) const override;
    int32_t GetFieldCount() const override { return 1; }
    IkrFieldDescriptor* GetFieldDescriptor(int32_t aIndex) const override;
    int32_t GetFieldsOffset() const override { return 0; }

    // IkrFieldDescriptor
    std::u16string_view GetFieldName() const override { return u"RefNr"; }
    TkrFieldType GetFieldType() const override { return krtInt64; }
    int32_t GetFieldUnits() const override { return 0; }
    int32_t GetFieldDecPl() const override { return 0; }
    TkrLocaleDescriptor* ldiOuterGetUsedLocaleDescriptor() const override { return nullptr; }
    uint16_t ldiGetUsedStorageCodePage() const override { return 0; }
};

}  // namespace kr
