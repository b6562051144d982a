#include "engine/server/blob_handlers.h"

#include <exception>

#include "engine/foundation/errors.h"

namespace kr {

// ---- null handler ----

uint32_t TkrNullBlobHandler::NotSupported() {
    return EkrBaseException::krSetMessage(DBIERR_NOTSUPPORTED, u"Operation not supported by TkrNullBlobHandler");
}

uint32_t TkrNullBlobHandler::BlobCreate(TkrBaseTransaction*, int32_t, int64_t& aBlobNr) {
    aBlobNr = 0;
    return NotSupported();
}

uint32_t TkrNullBlobHandler::BlobCreateFile(TkrBaseTransaction*, int32_t, std::u16string_view, bool, int64_t& aBlobNr) {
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

uint32_t TkrNullBlobHandler::BlobTruncate(TkrBaseTransaction*, int32_t, int64_t, uint32_t) { return NotSupported(); }

uint32_t TkrNullBlobHandler::BlobWrite(TkrBaseTransaction*, int32_t, int64_t, uint32_t, uint32_t, const void*) {
    return NotSupported();
}

uint32_t TkrNullBlobHandler::BlobGetLength(TkrBaseTransaction*, int32_t, bool, int64_t, uint32_t& aLength) {
    aLength = 0;
    return NotSupported();
}

bool TkrNullBlobHandler::BlobIsLink(TkrBaseTransaction*, int32_t, int64_t, std::u16string& aSrcTableName,
                                    int64_t& aSrcTableBlobNr) {
    aSrcTableName.clear();
    aSrcTableBlobNr = 0;
    return false;
}

uint32_t TkrNullBlobHandler::BlobRead(TkrBaseTransaction*, int32_t, bool, int64_t, uint32_t, uint32_t, os::Stream&) {
    return NotSupported();
}

uint32_t TkrNullBlobHandler::BlobModified(TkrBaseTransaction*, int32_t, int64_t, bool& aChanged) {
    aChanged = false;
    return NotSupported();
}

// ---- pass-through handler ----

TkrPassthroughBlobHandler::TkrPassthroughBlobHandler(TkrExtendableServerObject* aParent, TkrBaseBlobEngine* aEngine,
                                                     TkrBaseBlobLinkHandler* aLinkHandler)
    : TkrBaseBlobHandler(aParent), pbhEngine(aEngine), pbhLinkHandler(aLinkHandler) {}

template <class F>
uint32_t TkrPassthroughBlobHandler::Guarded(F&& aCall) {
    try {
        return aCall();
    } catch (...) {
        return asoConvertException(std::current_exception());
    }
}

TkrBlobLinkRead TkrPassthroughBlobHandler::LinkRead() {
    if (pbhLinkHandler == nullptr) return {};
    return [this](std::u16string_view aTable, int64_t aBlobNr, uint32_t aOffset, uint32_t aLen, os::Stream& aStream) {
        return pbhLinkHandler->BlobLinkRead(aTable, aBlobNr, aOffset, aLen, aStream);
    };
}

TkrBlobLinkGetLength TkrPassthroughBlobHandler::LinkLength() {
    if (pbhLinkHandler == nullptr) return {};
    return [this](std::u16string_view aTable, int64_t aBlobNr, uint32_t& aLength) {
        return pbhLinkHandler->BlobLinkGetLength(aTable, aBlobNr, aLength);
    };
}

uint32_t TkrPassthroughBlobHandler::BlobCreate(TkrBaseTransaction* aTrans, int32_t, int64_t& aBlobNr) {
    aBlobNr = 0;
    return Guarded([&] {
        pbhEngine->AddBlob(aTrans, aBlobNr);
        return 0u;
    });
}

uint32_t TkrPassthroughBlobHandler::BlobCreateFile(TkrBaseTransaction* aTrans, int32_t, std::u16string_view aFileName,
                                                   bool aRemoteCaller, int64_t& aBlobNr) {
    aBlobNr = 0;
    return Guarded([&] {
        pbhEngine->AddFileBlob(aTrans, aFileName, aBlobNr, aRemoteCaller);
        return 0u;
    });
}

uint32_t TkrPassthroughBlobHandler::BlobCreateLink(TkrBaseTransaction* aTrans, int32_t, std::u16string_view aTableName,
                                                   int64_t aTableBlobNr, int64_t& aBlobNr) {
    aBlobNr = 0;
    return Guarded([&] {
        pbhEngine->AddBlobLink(aTrans, aTableName, aTableBlobNr, aBlobNr);
        return 0u;
    });
}

uint32_t TkrPassthroughBlobHandler::BlobDelete(TkrBaseTransaction* aTrans, int32_t, int64_t aBlobNr) {
    return Guarded([&] {
        pbhEngine->DeleteBlob(aTrans, aBlobNr);
        return 0u;
    });
}

uint32_t TkrPassthroughBlobHandler::BlobFree(TkrBaseTransaction* aTrans, int32_t, int64_t aBlobNr, bool& aBlobDeleted) {
    aBlobDeleted = false;
    return Guarded([&] {
        aBlobDeleted = pbhEngine->FreeBlob(aTrans, aBlobNr);
        return 0u;
    });
}

uint32_t TkrPassthroughBlobHandler::BlobTruncate(TkrBaseTransaction* aTrans, int32_t, int64_t aBlobNr,
                                                 uint32_t aBlobLength) {
    return Guarded([&] {
        pbhEngine->Truncate(aTrans, aBlobNr, aBlobLength);
        return 0u;
    });
}

uint32_t TkrPassthroughBlobHandler::BlobWrite(TkrBaseTransaction* aTrans, int32_t, int64_t aBlobNr, uint32_t aOffset,
                                              uint32_t aLen, const void* aBlob) {
    return Guarded([&] {
        pbhEngine->Write(aTrans, aBlobNr, aOffset, aLen, aBlob);
        return 0u;
    });
}

uint32_t TkrPassthroughBlobHandler::BlobGetLength(TkrBaseTransaction* aTrans, int32_t, bool, int64_t aBlobNr,
                                                  uint32_t& aLength) {
    aLength = 0;
    return Guarded([&] { return pbhEngine->GetBlobLength(aTrans, aBlobNr, LinkLength(), aLength); });
}

bool TkrPassthroughBlobHandler::BlobIsLink(TkrBaseTransaction* aTrans, int32_t, int64_t aBlobNr,
                                           std::u16string& aSrcTableName, int64_t& aSrcTableBlobNr) {
    aSrcTableName.clear();
    aSrcTableBlobNr = 0;
    bool link = false;
    // A BLOB that cannot be read is no link; the reason stays set for the thread.
    Guarded([&] {
        link = pbhEngine->IsBlobLink(aTrans, aBlobNr, aSrcTableName, aSrcTableBlobNr);
        return 0u;
    });
    return link;
}

uint32_t TkrPassthroughBlobHandler::BlobRead(TkrBaseTransaction* aTrans, int32_t, bool, int64_t aBlobNr,
                                             uint32_t aOffset, uint32_t aLen, os::Stream& aStream) {
    return Guarded([&] { return pbhEngine->Read(aTrans, aBlobNr, aOffset, aLen, LinkRead(), aStream); });
}

uint32_t TkrPassthroughBlobHandler::BlobModified(TkrBaseTransaction*, int32_t, int64_t, bool& aChanged) {
    aChanged = false;
    return 0;
}

}  // namespace kr
