#pragma once
// The key engines of full-text token indices. Their keys are never built from a record by the index
// itself: the full-text engines cut the tokens and write each key with InternalBuildKey; these engines
// fix the layout and the order of the keys (all numbers little-endian).
//
// TkrBitArrayTokenKeyEngine (keys of bit-array token indices), key length 2 x MaxTokenSize + 4, + 2 with
// per-field:
//   0   2               segment, unsigned
//   2   2               token length L in UTF-16 units
//   4   2 x MaxTokenSize the token's L units (reversed with Reverse, surrogate pairs kept in their order)
//   end 2               field number, signed (per-field only)
// Order: segment, then token, then field number.
//
// TkrMainIndexTokenKeyEngine (keys of main-index token indices), key length 2 x MaxTokenSize + 2, + 4
// with the location:
//   0   2               token length L in UTF-16 units
//   2   2 x MaxTokenSize the token's L units
//   -4  4               the record's location (IncludeLocation only), never part of the order
// It serves key filters as a fields source of "Token" (WideString) and "Location" (AutoInc).
//
// Tokens: a token longer than MaxTokenSize keeps MaxTokenSize units, one less when the last one kept
// would be a high surrogate. Tokens compare under the key's locale and flags, or without a locale by
// their bytes in memory order (the low byte of a unit first), the shorter one first when one is the
// start of the other; an empty token sorts before every other. A stored token length beyond MaxTokenSize
// (a damaged key) is read as MaxTokenSize.
#include <cstdint>
#include <memory>
#include <string_view>

#include "engine/dictionary/key_engine_base.h"
#include "engine/dictionary/locale_descriptor.h"

namespace kr {

class TkrBitArrayTokenKeyDescriptor;
class TkrMainIndexTokenKeyDescriptor;

class TkrBitArrayTokenKeyEngine : public TkrBaseKeyEngine {
  public:
    static const Class ClassInfo;
    const Class& ClassType() const noexcept override { return ClassInfo; }

    // aDescriptor must be a TkrBitArrayTokenKeyDescriptor (EConvertError otherwise).
    explicit TkrBitArrayTokenKeyEngine(const TkrBaseKeyDescriptor& aDescriptor);
    static void CheckValid(const TkrBaseKeyDescriptor& aDescriptor);

    int32_t MaxTokenSize() const noexcept { return batkeMaxTokenSize; }

    // Writes a key into aKey, which the caller cleared.
    virtual void InternalBuildKey(uint16_t aSegment, std::u16string_view aToken, int16_t aFieldNumber,
                                  uint8_t* aKey) const;

    void ClearKey(uint8_t* aKey) const override;
    // 12289: a record has no key of its own in a token index.
    uint32_t BuildKey(const uint8_t* aRecord, uint8_t* aKey, int64_t aRefNr,
                      bool aIgnoreFilter) const override;
    // The field count and partial length are not used.
    int CompareKey(const uint8_t* aKey1, const uint8_t* aKey2, int32_t aFieldCount,
                   int32_t aPartialLen) const override;
    int CompareKey(const uint8_t* aKey1, const uint8_t* aKey2) const override;
    // -1: an array of segment, token (null when empty) and, per field, the field number; 0 .. 2 one of
    // them; others 9999.
    os::Variant KeyAsVariant(const uint8_t* aKey, int32_t aField) const override;

    // No fields: key filters do not apply to bit-array token indices.
    bool GetFieldForFilter(int32_t aField, std::u16string_view aName, const uint8_t* aData,
                           TkrFieldType& aType, int32_t& aSize, bool& aIsNull, const uint8_t*& aValue,
                           uint16_t& aCodePage) const override;
    int32_t GetFieldFromName(std::u16string_view aName) const override;
    int32_t GetFieldCount() const override { return 0; }
    IkrFieldDescriptor* GetFieldDescriptor(int32_t aIndex) const override;
    int32_t GetFieldsOffset() const override { return 0; }

  private:
    int32_t TokenOffset() const noexcept { return 4; }

    bool batkePerField;
    int32_t batkeMaxTokenSize;
    bool batkeReverse;
    uint32_t batkeLocale;
    uint32_t batkeFlags;
};

class TkrMainIndexTokenKeyEngine : public TkrBaseKeyEngine {
  public:
    static const Class ClassInfo;
    const Class& ClassType() const noexcept override { return ClassInfo; }

    // aDescriptor must be a TkrMainIndexTokenKeyDescriptor (EConvertError otherwise).
    explicit TkrMainIndexTokenKeyEngine(const TkrBaseKeyDescriptor& aDescriptor);
    ~TkrMainIndexTokenKeyEngine() override;
    static void CheckValid(const TkrBaseKeyDescriptor& aDescriptor);

    int32_t MaxTokenSize() const noexcept { return mitkeMaxTokenSize; }
    bool IncludeLocation() const noexcept { return mitkeIncludeLocation; }

    // Writes a key into aKey, which the caller cleared; the location only with IncludeLocation.
    virtual void InternalBuildKey(std::u16string_view aToken, uint32_t aLocation, uint8_t* aKey) const;

    void ClearKey(uint8_t* aKey) const override;
    // 1: no record has a key of its own in this index.
    uint32_t BuildKey(const uint8_t* aRecord, uint8_t* aKey, int64_t aRefNr,
                      bool aIgnoreFilter) const override;
    // A partial length above 0 compares the first that many units of the tokens; the field count is not
    // used.
    int CompareKey(const uint8_t* aKey1, const uint8_t* aKey2, int32_t aFieldCount,
                   int32_t aPartialLen) const override;
    int CompareKey(const uint8_t* aKey1, const uint8_t* aKey2) const override;
    // -1 and 0: the token (null when empty); 1 with the location: the location; others 9999.
    os::Variant KeyAsVariant(const uint8_t* aKey, int32_t aField) const override;

    // Fields "Token" and, with the location, "Location".
    bool GetFieldForFilter(int32_t aField, std::u16string_view aName, const uint8_t* aData,
                           TkrFieldType& aType, int32_t& aSize, bool& aIsNull, const uint8_t*& aValue,
                           uint16_t& aCodePage) const override;
    int32_t GetFieldFromName(std::u16string_view aName) const override;
    int32_t GetFieldCount() const override { return mitkeIncludeLocation ? 2 : 1; }
    IkrFieldDescriptor* GetFieldDescriptor(int32_t aIndex) const override;
    int32_t GetFieldsOffset() const override { return 0; }

  private:
    // How a key field looks to filters.
    class FieldView : public IkrFieldDescriptor {
      public:
        FieldView(std::u16string_view aName, TkrFieldType aType, int32_t aUnits,
                  const TkrMainIndexTokenKeyEngine& aEngine) noexcept
            : fName(aName), fType(aType), fUnits(aUnits), fEngine(aEngine) {}
        std::u16string_view GetFieldName() const override { return fName; }
        TkrFieldType GetFieldType() const override { return fType; }
        int32_t GetFieldUnits() const override { return fUnits; }
        int32_t GetFieldDecPl() const override { return 0; }
        TkrLocaleDescriptor* ldiOuterGetUsedLocaleDescriptor() const override {
            return fEngine.mitkeLocaleDescriptor.get();
        }
        uint16_t ldiGetUsedStorageCodePage() const override { return 0; }

      private:
        std::u16string_view fName;
        TkrFieldType fType;
        int32_t fUnits;
        const TkrMainIndexTokenKeyEngine& fEngine;
    };

    int32_t mitkeMaxTokenSize;
    bool mitkeIncludeLocation;
    uint32_t mitkeLocale;
    uint32_t mitkeFlags;
    std::unique_ptr<TkrLocaleDescriptor> mitkeLocaleDescriptor;
    mutable FieldView mitkeTokenView;
    mutable FieldView mitkeLocationView;
};

}  // namespace kr
