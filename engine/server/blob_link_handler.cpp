/*
 * Reads BLOBs that live in other tables through a cache of cursors keyed by table name. A read or
 * length request holds the portal for reading, fetches or opens the table's cursor and uses it
 * before letting go. Whoever changes the cache takes the portal for writing, so a cursor is not
 * freed while a link read uses it. A close request from a cursor and the handler's destructor both
 * take cursors out of the list before freeing them.
 */
#include "engine/server/blob_link_handler.h"

#include "engine/foundation/errors.h"
#include "engine/server/server_database.h"

namespace kr {

TkrBlobLinkHandler::TkrBlobLinkHandler(TkrServerDatabase* aDatabase)
    : TkrBaseBlobLinkHandler(aDatabase), blhDatabase(aDatabase) {
    // The callback captures this, which is why the destructor must disconnect it before the
    // members go.
    blhRequestClose =
        krNewRequestCloseHandler([this](TkrSqlAbstractCursor* aSender) { blhCursorRequestClose(aSender); });
}

TkrBlobLinkHandler::~TkrBlobLinkHandler() {
    // Set before the portal is taken, so that a close request arriving now returns at once instead
    // of competing for cursors that this loop frees.
    blhDestroying.store(true);
    if (auto* event = dynamic_cast<IkrRequestCloseHandlerEvent*>(blhRequestClose.get())) event->Disconnect();
    blhPortal.BeginWrite();
    if (blhBlobCursors) {
        while (blhBlobCursors->Count() > 0) {
            auto* cursor =
                static_cast<TkrSqlAbstractCursor*>(blhBlobCursors->Objects(blhBlobCursors->Count() - 1));
            // Taken off the list before it is freed, so the list holds no dead pointer even if the
            // free raises.
            blhBlobCursors->Delete(blhBlobCursors->Count() - 1);
            try {
                cursor->Free();
            } catch (...) {
                // An exception must not leave a destructor; converting it here also lets the loop
                // go on to the remaining cursors.
                asoConvertException(std::current_exception());
            }
        }
        blhBlobCursors.reset();
    }
    blhPortal.EndWrite();
}

int32_t TkrBlobLinkHandler::CachedCursorCount() {
    blhPortal.BeginRead();
    // The list is made by the first lookup; until then the count is 0.
    const int32_t count = blhBlobCursors ? blhBlobCursors->Count() : 0;
    blhPortal.EndRead();
    return count;
}

uint32_t TkrBlobLinkHandler::blhGetCursor(std::u16string_view aTableName, std::u16string_view aPassword,
                                          TkrSqlAbstractCursor*& aCursor) {
    aCursor = nullptr;
    if (!blhBlobCursors) {
        blhPortal.BeginWrite();
        if (!blhBlobCursors) blhBlobCursors = std::make_unique<os::StringList>(true, os::dupError, false);
        blhPortal.EndWrite();
    }
    int index = 0;
    if (blhBlobCursors->Find(aTableName, index)) {
        aCursor = static_cast<TkrSqlAbstractCursor*>(blhBlobCursors->Objects(index));
        return 0;
    }
    blhPortal.BeginWrite();
    uint32_t result = 0;
    try {
        // Another thread may have opened this table while this one waited for the write portal;
        // without the second lookup it would be opened twice.
        if (blhBlobCursors->Find(aTableName, index)) {
            aCursor = static_cast<TkrSqlAbstractCursor*>(blhBlobCursors->Objects(index));
        } else {
            TkrAbstractCursor* cursor = nullptr;
            result = blhDatabase->sdCursorOpen(cursor, aTableName, aPassword, false, omReadOnly, smShared,
                                               false, blhDatabase->Timeout(), false);
            if (result == 0) {
                // A cursor of another type cannot serve link reads: it is freed, not cached, and
                // the caller gets a null cursor with the error code.
                aCursor = dynamic_cast<TkrSqlAbstractCursor*>(cursor);
                if (aCursor == nullptr) {
                    cursor->Free();
                    result = DBIERR_NOTSUPPORTED;
                } else {
                    aCursor->sbcSetOnRequestClose(blhRequestClose);
                    blhBlobCursors->AddObject(std::u16string(aTableName), aCursor);
                }
            }
        }
    } catch (...) {
        blhPortal.EndWrite();
        throw;
    }
    blhPortal.EndWrite();
    return result;
}

uint32_t TkrBlobLinkHandler::BlobLinkRead(std::u16string_view aTableName, int64_t aBlobNr, uint32_t aOffset,
                                          uint32_t aLen, os::Stream& aStream) {
    // Held until the bytes are in the stream, because a close request needs the portal for writing
    // before it may free the cursor.
    blhPortal.BeginRead();
    uint32_t result = 0;
    try {
        TkrSqlAbstractCursor* cursor = nullptr;
        result = blhGetCursor(aTableName, {}, cursor);
        if (result == 0) result = cursor->sbcBlobRead(-1, aBlobNr, aOffset, aLen, aStream, false);
    } catch (...) {
        blhPortal.EndRead();
        throw;
    }
    blhPortal.EndRead();
    return result;
}

uint32_t TkrBlobLinkHandler::BlobLinkGetLength(std::u16string_view aTableName, int64_t aBlobNr,
                                               uint32_t& aLength) {
    aLength = 0;
    blhPortal.BeginRead();
    uint32_t result = 0;
    try {
        TkrSqlAbstractCursor* cursor = nullptr;
        result = blhGetCursor(aTableName, {}, cursor);
        if (result == 0) result = cursor->sbcBlobGetLength(-1, aBlobNr, aLength, false);
    } catch (...) {
        blhPortal.EndRead();
        throw;
    }
    blhPortal.EndRead();
    return result;
}

void TkrBlobLinkHandler::blhCursorRequestClose(TkrSqlAbstractCursor* aCursor) {
    if (blhDestroying.load()) return;
    blhPortal.BeginWrite();
    try {
        // Checked again because the destructor may have started while this call waited for the
        // portal.
        if (!blhDestroying.load() && blhBlobCursors) {
            const int index = blhBlobCursors->IndexOfObject(aCursor);
            // A cursor no longer in the list was already dropped, so a repeated request does
            // nothing.
            if (index >= 0) {
                blhBlobCursors->Delete(index);
                aCursor->Free();
            }
        }
    } catch (...) {
        blhPortal.EndWrite();
        throw;
    }
    blhPortal.EndWrite();
}

}  // namespace kr
