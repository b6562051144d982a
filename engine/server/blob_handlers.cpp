/*
 * Picks a cursor's BLOB handler and carries the operations of the null and pass-through handlers.
 * A pass-through call clears its output arguments, checks the field number against the list that
 * TkrRecordBlobFields collected, then calls the table's BLOB engine inside a guard that turns
 * exceptions into codes. Link handlers reach the engine as callbacks built for the single call.
 * Handlers noted by a transaction for its level ends take themselves off that transaction when
 * they are destroyed.
 */
#include "engine/server/blob_handlers.h"

#include <algorithm>
#include <exception>

#include "engine/dictionary/field_descriptors.h"
#include "engine/foundation/errors.h"
#include "engine/server/caching_blob_handler.h"
#include "engine/server/server_transaction.h"
#include "engine/storage/storage_transaction.h"

namespace kr {

// ---- BLOB fields of records ----

TkrRecordBlobFields::TkrRecordBlobFields(const TkrFieldsDescriptor* aFields) : rbfDescriptor(aFields) {
    // The list of BLOB fields is taken once, here; CheckField and the loop in AfterDelete work
    // from this copy. Without a descriptor it stays empty.
    if (aFields != nullptr) aFields->HasBlobFields(&rbfFields);
}

// With BLOB fields 2 and 5, the numbers -1, 2 and 5 answer 0 and 3 is refused. A descriptor that
// has no BLOB fields leaves the list empty, so then only -1 passes, whereas a missing descriptor
// lets every number through.
uint32_t TkrRecordBlobFields::CheckField(int32_t aFieldNo) const {
    if (aFieldNo == -1 || rbfDescriptor == nullptr ||
        std::find(rbfFields.begin(), rbfFields.end(), aFieldNo) != rbfFields.end())
        return 0;
    return EkrBaseException::krSetMessage(DBIERR_INVALIDDESCNUM, u"Invalid field number: %d", {aFieldNo});
}

// Needs a descriptor, which is used without a test. AfterDelete meets this because its loop runs
// over Fields(), and that list is empty when there is no descriptor.
int64_t TkrRecordBlobFields::BlobNumber(const uint8_t* aRecord, int32_t aFieldNo) const {
    bool isNull = true;
    int64_t number = 0;
    rbfDescriptor->GetRecordField(aFieldNo, aRecord, isNull, &number);
    // The null flag decides, not the content of number, so a null field gives 0 whatever the read
    // left there. Callers can therefore take 0 as "no BLOB".
    return isNull ? 0 : number;
}

// Changes only the record buffer; the BLOB whose number stood in the field is not touched. Like
// BlobNumber it needs a descriptor.
void TkrRecordBlobFields::SetNull(uint8_t* aRecord, int32_t aFieldNo) const {
    rbfDescriptor->SetRecordFieldNull(aFieldNo, aRecord, true);
}

// The callback holds the bare pointer, so the link handler must live as long as the callback is
// used. BlobRead builds one for each engine call and does not keep it. Without a handler the
// result is an empty function, which the engine can test for.
TkrBlobLinkRead krBlobLinkReader(TkrBaseBlobLinkHandler* aLinkHandler) {
    if (aLinkHandler == nullptr) return {};
    return [aLinkHandler](std::u16string_view aTable, int64_t aBlobNr, uint32_t aOffset, uint32_t aLen,
                          os::Stream& aStream) {
        return aLinkHandler->BlobLinkRead(aTable, aBlobNr, aOffset, aLen, aStream);
    };
}

TkrBlobLinkGetLength krBlobLinkMeasurer(TkrBaseBlobLinkHandler* aLinkHandler) {
    if (aLinkHandler == nullptr) return {};
    return [aLinkHandler](std::u16string_view aTable, int64_t aBlobNr, uint32_t& aLength) {
        return aLinkHandler->BlobLinkGetLength(aTable, aBlobNr, aLength);
    };
}

// Passing nullptr asks only whether a BLOB field exists, without collecting the field numbers as
// the TkrRecordBlobFields constructor does.
bool krTableHasBlobs(const TkrBaseBlobEngine* aEngine, const TkrFieldsDescriptor* aFields) {
    return aEngine != nullptr && aFields != nullptr && aFields->HasBlobFields(nullptr);
}

TkrBaseBlobHandler* krCreateCursorBlobHandler(TkrExtendableServerObject* aOwner, TkrBaseBlobEngine* aEngine,
                                              TkrBaseBlobLinkHandler* aLinkHandler,
                                              const TkrFieldsDescriptor* aFields, int32_t aClientVersion,
                                              const std::filesystem::path& aTempDir) {
    // Tested before the client version, so a table without BLOBs gets the null handler for old and
    // new clients alike.
    if (!krTableHasBlobs(aEngine, aFields)) return krNewServerObject<TkrNullBlobHandler>(aOwner);
    // The limit is inclusive: a client of version 19999 gets the pass-through handler, one of
    // version 20000 the caching handler. Only the caching handler receives aTempDir.
    if (aClientVersion >= 20000)
        return krNewServerObject<TkrCachingBlobHandler>(aOwner, aEngine, aLinkHandler, aFields, aTempDir);
    return krNewServerObject<TkrPassthroughBlobHandler>(aOwner, aEngine, aLinkHandler, aFields);
}

// The transaction keeps a reference to this handler in order to report its level ends, so the
// handler has to be taken off before it goes away. The transaction clears bhAsideTransaction
// itself, which keeps the destructor from doing this a second time.
void TkrBaseBlobHandler::PrepareDestroy() {
    TkrExtendableServerObject::PrepareDestroy();
    if (bhAsideTransaction != nullptr) bhAsideTransaction->stForgetAsideHandler(*this);
}

// Covers a handler that is still noted with a transaction at this point, for instance when
// PrepareDestroy did not run. The derived part is already destroyed here, so virtual calls on the
// handler would no longer reach its overrides.
TkrBaseBlobHandler::~TkrBaseBlobHandler() {
    if (bhAsideTransaction != nullptr) bhAsideTransaction->stForgetAsideHandler(*this);
}

uint32_t TkrBaseBlobHandler::BlobCreateWithData(TkrBaseTransaction* aTrans, int32_t aFieldNo, uint32_t aLen,
                                                const void* aBlob, int64_t& aBlobNr) {
    // A failed create ends the call with its code and nothing is written. Both calls are virtual,
    // so a derived handler that does not override this method still gets its own create and write.
    if (const uint32_t code = BlobCreate(aTrans, aFieldNo, aBlobNr)) return code;
    // For a length of 0 the new BLOB simply stays empty and aBlob is never looked at, so it may
    // then be nullptr.
    return aLen == 0 ? 0 : BlobWrite(aTrans, aFieldNo, aBlobNr, 0, aLen, aBlob);
}

// ---- null handler ----

uint32_t TkrNullBlobHandler::NotSupported() {
    return EkrBaseException::krSetMessage(DBIERR_NOTSUPPORTED,
                                          u"Operation not supported by TkrNullBlobHandler");
}

// The output is set although the call fails, so a caller that reads it finds 0 and not an old
// number. The other null operations with outputs do the same.
uint32_t TkrNullBlobHandler::BlobCreate(TkrBaseTransaction*, int32_t, int64_t& aBlobNr) {
    aBlobNr = 0;
    return NotSupported();
}

uint32_t TkrNullBlobHandler::BlobCreateFile(TkrBaseTransaction*, int32_t, std::u16string_view, bool,
                                            int64_t& aBlobNr) {
    aBlobNr = 0;
    return NotSupported();
}

uint32_t TkrNullBlobHandler::BlobCreateLink(TkrBaseTransaction*, int32_t, std::u16string_view, int64_t,
                                            int64_t& aBlobNr) {
    aBlobNr = 0;
    return NotSupported();
}

uint32_t TkrNullBlobHandler::BlobDelete(TkrBaseTransaction*, int32_t, int64_t) { return NotSupported(); }

uint32_t TkrNullBlobHandler::BlobFree(TkrBaseTransaction*, int32_t, int64_t, bool& aBlobDeleted) {
    aBlobDeleted = false;
    return NotSupported();
}

uint32_t TkrNullBlobHandler::BlobTruncate(TkrBaseTransaction*, int32_t, int64_t, uint32_t) {
    return NotSupported();
}

uint32_t TkrNullBlobHandler::BlobWrite(TkrBaseTransaction*, int32_t, int64_t, uint32_t, uint32_t,
                                       const void*) {
    return NotSupported();
}

uint32_t TkrNullBlobHandler::BlobGetLength(TkrBaseTransaction*, int32_t, bool, int64_t, uint32_t& aLength) {
    aLength = 0;
    return NotSupported();
}

// Has no code to answer with, so unlike its neighbours it sets no error: a table without BLOBs has
// no links.
bool TkrNullBlobHandler::BlobIsLink(TkrBaseTransaction*, int32_t, int64_t, std::u16string& aSrcTableName,
                                    int64_t& aSrcTableBlobNr) {
    aSrcTableName.clear();
    aSrcTableBlobNr = 0;
    return false;
}

uint32_t TkrNullBlobHandler::BlobRead(TkrBaseTransaction*, int32_t, bool, int64_t, uint32_t, uint32_t,
                                      os::Stream&) {
    return NotSupported();
}

uint32_t TkrNullBlobHandler::BlobModified(TkrBaseTransaction*, int32_t, int64_t, bool& aChanged) {
    aChanged = false;
    return NotSupported();
}

// ---- pass-through handler ----

TkrPassthroughBlobHandler::TkrPassthroughBlobHandler(TkrExtendableServerObject* aParent,
                                                     TkrBaseBlobEngine* aEngine,
                                                     TkrBaseBlobLinkHandler* aLinkHandler,
                                                     const TkrFieldsDescriptor* aFields)
    : TkrBaseBlobHandler(aParent), pbhEngine(aEngine), pbhLinkHandler(aLinkHandler), pbhBlobFields(aFields) {}

uint32_t TkrPassthroughBlobHandler::BlobCreate(TkrBaseTransaction* aTrans, int32_t aFieldNo,
                                               int64_t& aBlobNr) {
    aBlobNr = 0;
    // AddBlob reports failure by exception, which Checked turns into a code; reaching the return
    // means success. A refused field number never runs the lambda, so aBlobNr keeps the 0 set
    // above.
    return Checked(aFieldNo, [&] {
        pbhEngine->AddBlob(aTrans, aBlobNr);
        return 0u;
    });
}

uint32_t TkrPassthroughBlobHandler::BlobCreateWithData(TkrBaseTransaction* aTrans, int32_t aFieldNo,
                                                       uint32_t aLen, const void* aBlob, int64_t& aBlobNr) {
    aBlobNr = 0;
    return Checked(aFieldNo, [&] {
        // One engine call replaces the create and write of the base class. A length of 0 is handed
        // on as well, with no special case here.
        pbhEngine->AddBlobWithData(aTrans, aLen, aBlob, aBlobNr);
        return 0u;
    });
}

uint32_t TkrPassthroughBlobHandler::BlobCreateFile(TkrBaseTransaction* aTrans, int32_t aFieldNo,
                                                   std::u16string_view aFileName, bool aRemoteCaller,
                                                   int64_t& aBlobNr) {
    aBlobNr = 0;
    return Checked(aFieldNo, [&] {
        // The remote flag is passed on unchanged and not judged here; a refusal by the engine
        // comes back as a code through Checked.
        pbhEngine->AddFileBlob(aTrans, aFileName, aBlobNr, aRemoteCaller);
        return 0u;
    });
}

uint32_t TkrPassthroughBlobHandler::BlobCreateLink(TkrBaseTransaction* aTrans, int32_t aFieldNo,
                                                   std::u16string_view aTableName, int64_t aTableBlobNr,
                                                   int64_t& aBlobNr) {
    aBlobNr = 0;
    return Checked(aFieldNo, [&] {
        pbhEngine->AddBlobLink(aTrans, aTableName, aTableBlobNr, aBlobNr);
        return 0u;
    });
}

uint32_t TkrPassthroughBlobHandler::BlobDelete(TkrBaseTransaction* aTrans, int32_t aFieldNo,
                                               int64_t aBlobNr) {
    return Checked(aFieldNo, [&] {
        pbhEngine->DeleteBlob(aTrans, aBlobNr);
        return 0u;
    });
}

uint32_t TkrPassthroughBlobHandler::BlobFree(TkrBaseTransaction* aTrans, int32_t aFieldNo, int64_t aBlobNr,
                                             bool& aBlobDeleted) {
    // Stays false when the field number is refused or the engine throws, so true is reported only
    // on the engine's own answer.
    aBlobDeleted = false;
    return Checked(aFieldNo, [&] {
        aBlobDeleted = pbhEngine->FreeBlob(aTrans, aBlobNr);
        return 0u;
    });
}

uint32_t TkrPassthroughBlobHandler::BlobTruncate(TkrBaseTransaction* aTrans, int32_t aFieldNo,
                                                 int64_t aBlobNr, uint32_t aBlobLength) {
    return Checked(aFieldNo, [&] {
        pbhEngine->Truncate(aTrans, aBlobNr, aBlobLength);
        return 0u;
    });
}

uint32_t TkrPassthroughBlobHandler::BlobWrite(TkrBaseTransaction* aTrans, int32_t aFieldNo, int64_t aBlobNr,
                                              uint32_t aOffset, uint32_t aLen, const void* aBlob) {
    return Checked(aFieldNo, [&] {
        pbhEngine->Write(aTrans, aBlobNr, aOffset, aLen, aBlob);
        return 0u;
    });
}

uint32_t TkrPassthroughBlobHandler::BlobGetLength(TkrBaseTransaction* aTrans, int32_t aFieldNo, bool aReadOld,
                                                  int64_t aBlobNr, uint32_t& aLength) {
    aLength = 0;
    // Tested before the field number, so a request for the old value with a wrong field number
    // answers "not supported" and not "invalid field number".
    if (aReadOld)
        return EkrBaseException::krSetMessage(DBIERR_NOTSUPPORTED,
                                              u"%s with aReadOld = True is not supported by %s",
                                              {u"BlobGetLength", ClassType().Name()});
    return Checked(aFieldNo, [&] {
        // Here the engine also answers a code of its own, so the lambda returns that instead of a
        // fixed 0. Failures can thus arrive either way, as a code or as an exception.
        return pbhEngine->GetBlobLength(aTrans, aBlobNr, krBlobLinkMeasurer(pbhLinkHandler), aLength);
    });
}

bool TkrPassthroughBlobHandler::BlobIsLink(TkrBaseTransaction* aTrans, int32_t aFieldNo, int64_t aBlobNr,
                                           std::u16string& aSrcTableName, int64_t& aSrcTableBlobNr) {
    aSrcTableName.clear();
    aSrcTableBlobNr = 0;
    bool link = false;
    // A BLOB that cannot be read is no link; the reason stays set for the thread.
    Checked(aFieldNo, [&] {
        link = pbhEngine->IsBlobLink(aTrans, aBlobNr, aSrcTableName, aSrcTableBlobNr);
        return 0u;
    });
    // False means either "no link" or "could not be determined", since the code from Checked is
    // dropped.
    return link;
}

uint32_t TkrPassthroughBlobHandler::BlobRead(TkrBaseTransaction* aTrans, int32_t aFieldNo, bool aReadOld,
                                             int64_t aBlobNr, uint32_t aOffset, uint32_t aLen,
                                             os::Stream& aStream) {
    if (aReadOld)
        return EkrBaseException::krSetMessage(DBIERR_NOTSUPPORTED,
                                              u"%s with aReadOld = True is not supported by %s",
                                              {u"BlobRead", ClassType().Name()});
    return Checked(aFieldNo, [&] {
        return pbhEngine->Read(aTrans, aBlobNr, aOffset, aLen, krBlobLinkReader(pbhLinkHandler), aStream);
    });
}

uint32_t TkrPassthroughBlobHandler::BlobModified(TkrBaseTransaction*, int32_t, int64_t, bool& aChanged) {
    aChanged = false;
    return EkrBaseException::krSetMessage(DBIERR_NOTSUPPORTED, u"%s not supported by %s",
                                          {u"BlobModified", ClassType().Name()});
}

// For BLOB fields 2, 5 and 7 holding 40, null and 41, BLOB 40 is deleted, field 5 is skipped and
// 41 is deleted. The fields come from the descriptor's own list, so no field check is needed.
uint32_t TkrPassthroughBlobHandler::AfterDelete(TkrBaseTransaction* aTrans, const uint8_t* aRecord) {
    for (const int32_t field : pbhBlobFields.Fields()) {
        const uint32_t result = krGuardedBlobCall(this, [&] {
            // Reading the number lies inside the guard too, so an exception from the record access
            // also becomes a code. The number 0 of a null field skips the delete.
            if (const int64_t number = pbhBlobFields.BlobNumber(aRecord, field))
                pbhEngine->DeleteBlob(aTrans, number);
            return 0u;
        });
        if (result != 0) {
            // The first failure ends the loop. BLOBs of earlier fields are already deleted in the
            // engine by then, so the record's BLOBs are only partly gone and the transaction is
            // marked. Without a transaction just the code is returned.
            if (aTrans != nullptr) aTrans->MarkCorrupted();
            return result;
        }
    }
    return 0;
}

}  // namespace kr
