#pragma once
// What the record engines of this folder (defaults, validations, field and record mappers) need of the
// cursor they run for. The server's table cursors implement it; the engines hold a plain pointer and
// never own the cursor, which must outlive them. BLOB and auto-increment operations answer engine error
// codes as the cursor's own operations do; field numbers are the field descriptors' numbers.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dictionary/data_layer_types.h"
#include "engine/foundation/objects.h"
#include "engine/foundation/padlock.h"

namespace kr {

class TkrBaseTableDescriptor;
class TkrSqlAbstractCursor;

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
    virtual uint32_t sbcBlobCopyPrim(IkrEngineCursor& aSourceCursor, int32_t aSourceField,
                                     int64_t aSourceBlobNr, int32_t aTargetField, int64_t& aTargetBlobNr,
                                     uint32_t aMaxLength) = 0;

    // The table's auto-increment value in the cursor's transaction (0 without auto-increment engine).
    virtual uint32_t sbcAutoIncGet() = 0;
    virtual uint32_t sbcAutoIncSetDirect(uint32_t aValue) = 0;

    // The server cursor behind this one, through which SQL conditions reach the cursor's database and
    // session (nullptr when there is none).
    virtual TkrSqlAbstractCursor* ecSqlCursor() { return nullptr; }

  protected:
    ~IkrEngineCursor() = default;
};

// Asks the holder of a cursor to let go of it: the cursor calls RequestClose (from any thread, with itself
// as the sender) when the server needs its table closed.
class IkrRequestCloseHandler : public IInterface {
  public:
    static constexpr os::Guid IID = os::GuidLiteral("{B1155737-8151-4804-AB73-E5E3CA280B0D}");
    virtual void RequestClose(TkrSqlAbstractCursor* aSender) = 0;

  protected:
    ~IkrRequestCloseHandler() = default;
};

class IkrRequestCloseHandlerEvent : public IkrRequestCloseHandler {
  public:
    static constexpr os::Guid IID = os::GuidLiteral("{AF7BF7A2-EAF3-49C7-B830-D91407F715C5}");
    virtual void Disconnect() = 0;

  protected:
    ~IkrRequestCloseHandlerEvent() = default;
};

// A request-close handler made from an event. Disconnect is one-way and waits for a call that is running,
// so that the event's owner may go away once it returns; an empty event starts disconnected. Reference
// counted: the cursor and the holder both keep it.
class TkrRequestCloseHandlerEvent final : public TkrInterfacedObject, public IkrRequestCloseHandlerEvent {
  public:
    using TkrRequestCloseEvent = std::function<void(TkrSqlAbstractCursor* aSender)>;

    explicit TkrRequestCloseHandlerEvent(TkrRequestCloseEvent aEvent) : rcheEvent(std::move(aEvent)) {}

    os::HRESULT QueryInterface(const os::Guid& aIID, IInterface** aObj) noexcept override {
        return TkrInterfacedObject::QueryInterface(aIID, aObj);
    }
    int32_t AddRef() noexcept override { return TkrInterfacedObject::AddRef(); }
    int32_t Release() noexcept override { return TkrInterfacedObject::Release(); }

    void RequestClose(TkrSqlAbstractCursor* aSender) override;
    void Disconnect() override;

  protected:
    ~TkrRequestCloseHandlerEvent() override = default;
    IInterface* ioFindInterface(const os::Guid& aIID) noexcept override;

  private:
    TkrPadlock rchePadlock;
    TkrRequestCloseEvent rcheEvent;
};

// A handler for aEvent, answered as its interface.
Ref<IkrRequestCloseHandler> krNewRequestCloseHandler(
    TkrRequestCloseHandlerEvent::TkrRequestCloseEvent aEvent);

class IkrRefIntegrityCursor;

// Frees a cursor that riDuplicate or riCursorOpen opened (riFree).
struct TkrRefIntegrityCursorCloser {
    void operator()(IkrRefIntegrityCursor* aCursor) const noexcept;
};
using TkrRefIntegrityCursorPtr = std::unique_ptr<IkrRefIntegrityCursor, TkrRefIntegrityCursorCloser>;

// What the referential-integrity engines need of a server cursor: of the cursor whose records they
// watch (the source) and of the cursors they open on the target tables. Operations answer engine error
// codes (8706 at the end of a range). The record and key operations have the names and forms of the
// server cursor's own, so that one implementation serves both; record buffers are in the layout of the
// cursor's table, and "direct key" false means that key data is given as a record buffer.
class IkrRefIntegrityCursor : public IkrEngineCursor {
  public:
    // --- As the source cursor.
    // From now on every record operation of the cursor runs in a nested transaction level, so that a
    // refused operation takes the changes of its actions back with it.
    virtual void RequestNestedTransactions() = 0;
    // The name of the root table of the cursor's table (its full name without nested parts).
    virtual std::u16string sbcGetRootName() = 0;
    // A second cursor on this cursor's table, opened read-write in the same database.
    virtual uint32_t riDuplicate(TkrRefIntegrityCursorPtr& aCursor) = 0;
    // A cursor on the table aTableName ("name" or "name:nested:...") of this cursor's database, opened
    // read-write and shared with this cursor's time-out. No password is given: the database opens an
    // enciphered table with its own keys and the credentials of the cursor's session.
    virtual uint32_t riCursorOpen(std::u16string_view aTableName, TkrRefIntegrityCursorPtr& aCursor) = 0;

    // --- As a target cursor.
    // By name with aIndexID -1.
    virtual uint32_t SwitchToIndex(std::u16string_view aIndexName, int32_t aIndexID, bool aPosnOnRec) = 0;
    // A range over the first aFieldCount key fields of the current index between the two ends.
    virtual uint32_t RangeSet(int32_t aFieldCount1, int32_t aPartialLen1, bool aDirectKey1,
                              uint8_t* aKeyData1, bool aKeyIncl1, int32_t aFieldCount2, int32_t aPartialLen2,
                              bool aDirectKey2, uint8_t* aKeyData2, bool aKeyIncl2) = 0;
    // Compares the two sides under the current index's rules (-1, 0, +1 in aResult).
    virtual uint32_t CompareKeys(int32_t aFieldCount, int32_t aPartialLen, bool aDirectKey1,
                                 uint8_t* aKeyData1, bool aDirectKey2, uint8_t* aKeyData2,
                                 int8_t& aResult) = 0;
    virtual uint32_t SetToBegin() = 0;
    // aData nullptr: positions without reading (an existence test).
    virtual uint32_t RecordGet(TkrLockType aLockType, uint8_t* aData) = 0;
    virtual uint32_t RecordGetNext(TkrLockType aLockType, uint8_t* aData) = 0;
    // Through the cursor's own record operation: defaults, validations and its own referential integrity.
    virtual uint32_t RecordModify(uint8_t* aData, bool aReleaseLock) = 0;
    virtual uint32_t RecordLockRelease(bool aAllLocks) = 0;
    // Deletes every record of the current range, each through the cursor's own record operation.
    virtual uint32_t DeleteRecords() = 0;
    // Bookmarks of the current index: aSize is the table's bookmark size for that index.
    virtual uint32_t GetBookmark(uint8_t* aBookmark, uint32_t aSize) = 0;
    virtual uint32_t SetToBookmark(uint8_t* aBookmark, uint32_t aSize) = 0;
    // Applies the cursor's server-side default of field aField to aRecord; false when it has none.
    virtual bool sacSetDefault(uint8_t* aRecord, int32_t aField) = 0;
    // Marks the running transaction of the cursor's database as corrupted: it can only be rolled back.
    virtual void TransactionCorrupted() = 0;
    // The cursor calls the handler when the server needs its table closed (replaces a previous one).
    virtual void sbcSetOnRequestClose(Ref<IkrRequestCloseHandler> aHandler) = 0;
    // Frees a cursor opened by riDuplicate or riCursorOpen.
    virtual void riFree() noexcept = 0;

  protected:
    ~IkrRefIntegrityCursor() = default;
};

// The cursor that table storage's engine registry hands to the engines it builds for a server cursor
// (referential integrity, full text). The server's table cursors derive from it.
class TkrCursor : public IkrRefIntegrityCursor {
  protected:
    ~TkrCursor() = default;
};

}  // namespace kr
