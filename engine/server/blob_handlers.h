#pragma once
// BLOB handlers: how the server engine reaches the BLOBs of a table. Each cursor has a BLOB handler; BLOB
// links are resolved through a BLOB link handler. Every handler operation answers an error code (0 =
// success) with the reason set for the thread, never an exception.
//
// - TkrBaseBlobHandler: the sixteen operations a handler implements. aFieldNo is the BLOB field of the
//   record (-1: not known, as for links read on behalf of another table); the pass-through and caching
//   handlers refuse any other field number (9999) before they touch a BLOB; aReadOld asks for the BLOB as it
//   was before the cursor's pending change; the four record hooks tie BLOB lifetimes to record inserts,
//   changes and deletes; NeedNested says whether the handler needs a nested storage transaction around a
//   record operation; TransactionRolledBack and TransactionCommitted tell it that a level of the
//   transaction ended.
// - TkrBaseBlobLinkHandler: reads the length and bytes of a BLOB of another table.
// - TkrNullBlobHandler: for tables without BLOBs: the record hooks answer 0, BlobIsLink false, NeedNested
//   false, every other operation 12289 "Operation not supported by TkrNullBlobHandler".
// - TkrPassthroughBlobHandler: hands every operation to the table's BLOB engine (blob_engine.h) and
//   answers the engine's result, links going through the link handler it was given, so that BLOB changes
//   take effect at once in the cursor's transaction. It keeps no state of its own: reading or measuring
//   the old value (aReadOld) and BlobModified answer 12289; AfterDelete deletes the BLOBs of the deleted
//   record (a failure marks the transaction corrupted); the other record hooks answer 0.
// - TkrCachingBlobHandler (caching_blob_handler.h): keeps changes to BLOBs of existing records aside until
//   the record is written.
// krCreateCursorBlobHandler picks a cursor's handler.
//
// File BLOBs from other hosts: BlobCreateFile carries aRemoteCaller, which the server engine sets for
// sessions of other hosts; the BLOB engine refuses those (10498) unless the setting "AllowRemoteFileBlobs"
// is on (see blob_engine.h).
#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/server/server_objects.h"
#include "engine/storage/blob_engine.h"

namespace kr {

class TkrBaseTransaction;
class TkrFieldsDescriptor;
class TkrServerTransaction;

// The BLOB fields of a table's records: a null field reads as BLOB number 0.
class TkrRecordBlobFields {
  public:
    // No fields: a record without BLOB fields.
    explicit TkrRecordBlobFields(const TkrFieldsDescriptor* aFields);
    const std::vector<int32_t>& Fields() const noexcept { return rbfFields; }
    // 0 when a BLOB operation may name aFieldNo: -1 (any field), or one of the BLOB fields; anything else
    // answers 9999 "Invalid field number: %d". Without fields every number passes (nothing is known of
    // the layout, and nothing uses the number).
    uint32_t CheckField(int32_t aFieldNo) const;
    int64_t BlobNumber(const uint8_t* aRecord, int32_t aFieldNo) const;
    void SetNull(uint8_t* aRecord, int32_t aFieldNo) const;

  private:
    const TkrFieldsDescriptor* rbfDescriptor;
    std::vector<int32_t> rbfFields;
};

class TkrBaseBlobHandler : public TkrExtendableServerObject {
    KR_OS_CLASS(TkrBaseBlobHandler, TkrExtendableServerObject)

  public:
    using TkrExtendableServerObject::TkrExtendableServerObject;

    virtual uint32_t BlobCreate(TkrBaseTransaction* aTrans, int32_t aFieldNo, int64_t& aBlobNr) = 0;
    // A new BLOB holding the aLen bytes at aBlob: BlobCreate and a BlobWrite at offset 0 (by default the two
    // calls, a handler may take it as one step).
    virtual uint32_t BlobCreateWithData(TkrBaseTransaction* aTrans, int32_t aFieldNo, uint32_t aLen,
                                        const void* aBlob, int64_t& aBlobNr);
    virtual uint32_t BlobCreateFile(TkrBaseTransaction* aTrans, int32_t aFieldNo,
                                    std::u16string_view aFileName, bool aRemoteCaller, int64_t& aBlobNr) = 0;
    virtual uint32_t BlobCreateLink(TkrBaseTransaction* aTrans, int32_t aFieldNo,
                                    std::u16string_view aTableName, int64_t aTableBlobNr,
                                    int64_t& aBlobNr) = 0;
    virtual uint32_t BlobDelete(TkrBaseTransaction* aTrans, int32_t aFieldNo, int64_t aBlobNr) = 0;
    virtual uint32_t BlobFree(TkrBaseTransaction* aTrans, int32_t aFieldNo, int64_t aBlobNr,
                              bool& aBlobDeleted) = 0;
    virtual uint32_t BlobTruncate(TkrBaseTransaction* aTrans, int32_t aFieldNo, int64_t aBlobNr,
                                  uint32_t aBlobLength) = 0;
    virtual uint32_t BlobWrite(TkrBaseTransaction* aTrans, int32_t aFieldNo, int64_t aBlobNr,
                               uint32_t aOffset, uint32_t aLen, const void* aBlob) = 0;
    virtual uint32_t BlobGetLength(TkrBaseTransaction* aTrans, int32_t aFieldNo, bool aReadOld,
                                   int64_t aBlobNr, uint32_t& aLength) = 0;
    virtual bool BlobIsLink(TkrBaseTransaction* aTrans, int32_t aFieldNo, int64_t aBlobNr,
                            std::u16string& aSrcTableName, int64_t& aSrcTableBlobNr) = 0;
    virtual uint32_t BlobRead(TkrBaseTransaction* aTrans, int32_t aFieldNo, bool aReadOld, int64_t aBlobNr,
                              uint32_t aOffset, uint32_t aLen, os::Stream& aStream) = 0;
    virtual uint32_t BlobModified(TkrBaseTransaction* aTrans, int32_t aFieldNo, int64_t aBlobNr,
                                  bool& aChanged) = 0;
    virtual uint32_t AfterDelete(TkrBaseTransaction* aTrans, const uint8_t* aRecord) = 0;
    virtual uint32_t BeforeInsert(TkrBaseTransaction* aTrans, uint8_t* aRecord) = 0;
    virtual uint32_t BeforeModify(TkrBaseTransaction* aTrans, uint8_t* aRecord) = 0;
    virtual uint32_t AfterModify(TkrBaseTransaction* aTrans, const uint8_t* aOldRecord,
                                 uint8_t* aNewRecord) = 0;
    virtual bool NeedNested() = 0;
    // The end of a level of the cursor's transaction, aLevel as TransLevel()->Level() numbers it: a
    // handler that keeps changes aside drops (rollback) or hands to the enclosing level (commit) what the
    // level and the levels inside it changed. Nothing to do by default.
    virtual void TransactionRolledBack(int32_t aLevel) { (void)aLevel; }
    virtual void TransactionCommitted(int32_t aLevel) { (void)aLevel; }
    // The content of BLOB aBlobNr was rewritten in the engine past the handler (a content copy): what the
    // handler knows of its bytes no longer holds. Nothing to do by default.
    virtual void BlobRewritten(TkrBaseTransaction* aTrans, int64_t aBlobNr) {
        (void)aTrans;
        (void)aBlobNr;
    }
    // Leaves the transaction whose level ends the handler hears (so does the destructor).
    void PrepareDestroy() override;

    // The transaction that tells the handler of its level ends (krAsideChangeDepth noted the handler
    // there), nullptr: none. Set and cleared by that transaction.
    TkrServerTransaction* bhAsideTransaction = nullptr;

  protected:
    ~TkrBaseBlobHandler() override;
};

class TkrBaseBlobLinkHandler : public TkrExtendableServerObject {
    KR_OS_CLASS(TkrBaseBlobLinkHandler, TkrExtendableServerObject)

  public:
    using TkrExtendableServerObject::TkrExtendableServerObject;

    virtual uint32_t BlobLinkRead(std::u16string_view aTableName, int64_t aBlobNr, uint32_t aOffset,
                                  uint32_t aLen, os::Stream& aStream) = 0;
    virtual uint32_t BlobLinkGetLength(std::u16string_view aTableName, int64_t aBlobNr,
                                       uint32_t& aLength) = 0;
};

class TkrNullBlobHandler : public TkrBaseBlobHandler {
    KR_OS_CLASS(TkrNullBlobHandler, TkrBaseBlobHandler)

  public:
    using TkrBaseBlobHandler::TkrBaseBlobHandler;

    uint32_t BlobCreate(TkrBaseTransaction*, int32_t, int64_t& aBlobNr) override;
    uint32_t BlobCreateFile(TkrBaseTransaction*, int32_t, std::u16string_view, bool,
                            int64_t& aBlobNr) override;
    uint32_t BlobCreateLink(TkrBaseTransaction*, int32_t, std::u16string_view, int64_t,
                            int64_t& aBlobNr) override;
    uint32_t BlobDelete(TkrBaseTransaction*, int32_t, int64_t) override;
    uint32_t BlobFree(TkrBaseTransaction*, int32_t, int64_t, bool& aBlobDeleted) override;
    uint32_t BlobTruncate(TkrBaseTransaction*, int32_t, int64_t, uint32_t) override;
    uint32_t BlobWrite(TkrBaseTransaction*, int32_t, int64_t, uint32_t, uint32_t, const void*) override;
    uint32_t BlobGetLength(TkrBaseTransaction*, int32_t, bool, int64_t, uint32_t& aLength) override;
    bool BlobIsLink(TkrBaseTransaction*, int32_t, int64_t, std::u16string& aSrcTableName,
                    int64_t& aSrcTableBlobNr) override;
    uint32_t BlobRead(TkrBaseTransaction*, int32_t, bool, int64_t, uint32_t, uint32_t, os::Stream&) override;
    uint32_t BlobModified(TkrBaseTransaction*, int32_t, int64_t, bool& aChanged) override;
    uint32_t AfterDelete(TkrBaseTransaction*, const uint8_t*) override { return 0; }
    uint32_t BeforeInsert(TkrBaseTransaction*, uint8_t*) override { return 0; }
    uint32_t BeforeModify(TkrBaseTransaction*, uint8_t*) override { return 0; }
    uint32_t AfterModify(TkrBaseTransaction*, const uint8_t*, uint8_t*) override { return 0; }
    bool NeedNested() override { return false; }

  private:
    static uint32_t NotSupported();
};

class TkrPassthroughBlobHandler : public TkrBaseBlobHandler {
    KR_OS_CLASS(TkrPassthroughBlobHandler, TkrBaseBlobHandler)

  public:
    // aEngine (the table's BLOB engine), aLinkHandler (may be nullptr: links then answer 11896) and aFields
    // (the table's fields; nullptr: records hold no BLOBs) outlive the handler.
    TkrPassthroughBlobHandler(TkrExtendableServerObject* aParent, TkrBaseBlobEngine* aEngine,
                              TkrBaseBlobLinkHandler* aLinkHandler,
                              const TkrFieldsDescriptor* aFields = nullptr);

    uint32_t BlobCreate(TkrBaseTransaction* aTrans, int32_t aFieldNo, int64_t& aBlobNr) override;
    uint32_t BlobCreateWithData(TkrBaseTransaction* aTrans, int32_t aFieldNo, uint32_t aLen,
                                const void* aBlob, int64_t& aBlobNr) override;
    uint32_t BlobCreateFile(TkrBaseTransaction* aTrans, int32_t aFieldNo, std::u16string_view aFileName,
                            bool aRemoteCaller, int64_t& aBlobNr) override;
    uint32_t BlobCreateLink(TkrBaseTransaction* aTrans, int32_t aFieldNo, std::u16string_view aTableName,
                            int64_t aTableBlobNr, int64_t& aBlobNr) override;
    uint32_t BlobDelete(TkrBaseTransaction* aTrans, int32_t aFieldNo, int64_t aBlobNr) override;
    uint32_t BlobFree(TkrBaseTransaction* aTrans, int32_t aFieldNo, int64_t aBlobNr,
                      bool& aBlobDeleted) override;
    uint32_t BlobTruncate(TkrBaseTransaction* aTrans, int32_t aFieldNo, int64_t aBlobNr,
                          uint32_t aBlobLength) override;
    uint32_t BlobWrite(TkrBaseTransaction* aTrans, int32_t aFieldNo, int64_t aBlobNr, uint32_t aOffset,
                       uint32_t aLen, const void* aBlob) override;
    uint32_t BlobGetLength(TkrBaseTransaction* aTrans, int32_t aFieldNo, bool aReadOld, int64_t aBlobNr,
                           uint32_t& aLength) override;
    bool BlobIsLink(TkrBaseTransaction* aTrans, int32_t aFieldNo, int64_t aBlobNr,
                    std::u16string& aSrcTableName, int64_t& aSrcTableBlobNr) override;
    uint32_t BlobRead(TkrBaseTransaction* aTrans, int32_t aFieldNo, bool aReadOld, int64_t aBlobNr,
                      uint32_t aOffset, uint32_t aLen, os::Stream& aStream) override;
    uint32_t BlobModified(TkrBaseTransaction* aTrans, int32_t aFieldNo, int64_t aBlobNr,
                          bool& aChanged) override;
    uint32_t AfterDelete(TkrBaseTransaction* aTrans, const uint8_t* aRecord) override;
    uint32_t BeforeInsert(TkrBaseTransaction*, uint8_t*) override { return 0; }
    uint32_t BeforeModify(TkrBaseTransaction*, uint8_t*) override { return 0; }
    uint32_t AfterModify(TkrBaseTransaction*, const uint8_t*, uint8_t*) override { return 0; }
    bool NeedNested() override { return false; }

  private:
    // The field check, then aCall with its exceptions turned into codes.
    template <class F>
    uint32_t Checked(int32_t aFieldNo, F&& aCall);

    TkrBaseBlobEngine* pbhEngine;
    TkrBaseBlobLinkHandler* pbhLinkHandler;
    TkrRecordBlobFields pbhBlobFields;
};

// Runs aCall (answering a code), turning an exception into its code through aOwner.
template <class F>
uint32_t krGuardedBlobCall(TkrAbstractServerObject* aOwner, F&& aCall) {
    try {
        return aCall();
    } catch (...) {
        return aOwner->asoConvertException(std::current_exception());
    }
}

template <class F>
uint32_t TkrPassthroughBlobHandler::Checked(int32_t aFieldNo, F&& aCall) {
    if (const uint32_t code = pbhBlobFields.CheckField(aFieldNo)) return code;
    return krGuardedBlobCall(this, std::forward<F>(aCall));
}

// The link callbacks of the BLOB engines over a link handler (none without one).
TkrBlobLinkRead krBlobLinkReader(TkrBaseBlobLinkHandler* aLinkHandler);
TkrBlobLinkGetLength krBlobLinkMeasurer(TkrBaseBlobLinkHandler* aLinkHandler);

// Whether a table with that BLOB engine and those fields keeps BLOBs: an engine and a BLOB field.
bool krTableHasBlobs(const TkrBaseBlobEngine* aEngine, const TkrFieldsDescriptor* aFields);

// The BLOB handler of a table cursor: the null handler without BLOB engine or BLOB fields, else the
// caching handler for clients of version 20000 and later and the pass-through handler for older ones.
// aTempDir is where the caching handler spills its working copies.
TkrBaseBlobHandler* krCreateCursorBlobHandler(TkrExtendableServerObject* aOwner, TkrBaseBlobEngine* aEngine,
                                              TkrBaseBlobLinkHandler* aLinkHandler,
                                              const TkrFieldsDescriptor* aFields, int32_t aClientVersion,
                                              const std::filesystem::path& aTempDir);

}  // namespace kr
