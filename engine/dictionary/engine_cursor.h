#pragma once
// What the record engines of this folder (defaults, validations, field and record mappers) need of the
// cursor they run for. The server's table cursors implement it; the engines hold a plain pointer and
// never own the cursor, which must outlive them. BLOB and auto-increment operations answer engine error
// codes as the cursor's own operations do; field numbers are the field descriptors' numbers.
#include <cstdint>
#include <string>
#include <vector>

namespace kr {

class TkrBaseTableDescriptor;

class IkrEngineCursor {
  public:
    // The table the cursor is open on (its fields give the record layout).
    virtual TkrBaseTableDescriptor& ecTableDescriptor() = 0;
    // The table's full name, for messages.
    virtual std::u16string ecFullName() = 0;
    // The user name of the session that owns the cursor's database.
    virtual std::u16string ecUserName() = 0;

    // BLOBs of the cursor's table.
    virtual uint32_t sbcBlobGetLength(int32_t aField, int64_t aBlobNr, uint32_t& aLength, bool aReadOrg) = 0;
    // Appends aLength bytes from aOffset to aData.
    virtual uint32_t sbcBlobRead(int32_t aField, int64_t aBlobNr, uint32_t aOffset, uint32_t aLength,
                                 std::vector<uint8_t>& aData, bool aReadOrg) = 0;
    virtual uint32_t sbcBlobCreate(int32_t aField, int64_t& aBlobNr) = 0;
    virtual uint32_t sbcBlobWrite(int32_t aField, int64_t aBlobNr, uint32_t aOffset, uint32_t aLength,
                                  const uint8_t* aData) = 0;
    virtual uint32_t sbcBlobDelete(int32_t aField, int64_t aBlobNr) = 0;
    // Creates a BLOB for aTargetField of this cursor holding (at most aMaxLength bytes of) the content of
    // the source cursor's BLOB; 0xFFFFFFFF copies all.
    virtual uint32_t sbcBlobCopyPrim(IkrEngineCursor& aSourceCursor, int32_t aSourceField, int64_t aSourceBlobNr,
                                     int32_t aTargetField, int64_t& aTargetBlobNr, uint32_t aMaxLength) = 0;

    // The table's auto-increment value in the cursor's transaction (0 without auto-increment engine).
    virtual uint32_t sbcAutoIncGet() = 0;
    virtual uint32_t sbcAutoIncSetDirect(uint32_t aValue) = 0;

  protected:
    ~IkrEngineCursor() = default;
};

}  // namespace kr
