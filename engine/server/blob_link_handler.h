#pragma once
// The BLOB link handler of a server database. A BLOB field may hold a link to a BLOB of another table;
// the BLOB engine asks the handler for the linked BLOB's length and bytes. The handler keeps one
// read-only shared cursor per linked table for the life of the database and installs its close callback
// on each, so that the linked table's root can ask for the cursor back when it needs the table inactive
// or exclusive; the next read of a link to that table opens a new cursor.
//
// Link reads share the handler's portal for reading; opening a missing cursor and dropping one take it
// for writing (a reader upgrades). A failed open caches nothing and answers the database's code (10024
// for a table that does not exist).
#include <cstdint>
#include <memory>
#include <string_view>

#include "engine/foundation/portal.h"
#include "engine/server/blob_handlers.h"
#include "engine/server/sql_engine_classes.h"
#include "platform/string_list.h"

namespace kr {

class TkrServerDatabase;

class TkrBlobLinkHandler : public TkrBaseBlobLinkHandler {
    KR_OS_CLASS(TkrBlobLinkHandler, TkrBaseBlobLinkHandler)

  public:
    explicit TkrBlobLinkHandler(TkrServerDatabase* aDatabase);

    uint32_t BlobLinkRead(std::u16string_view aTableName, int64_t aBlobNr, uint32_t aOffset, uint32_t aLen,
                          os::Stream& aStream) override;
    uint32_t BlobLinkGetLength(std::u16string_view aTableName, int64_t aBlobNr, uint32_t& aLength) override;

    // The cached cursor of the table, or a new one (the caller holds the portal for reading).
    uint32_t blhGetCursor(std::u16string_view aTableName, std::u16string_view aPassword,
                          TkrSqlAbstractCursor*& aCursor);
    // The close callback: frees the cursor and forgets it.
    void blhCursorRequestClose(TkrSqlAbstractCursor* aCursor);
    int32_t CachedCursorCount();

  protected:
    // Disconnects the callback, then frees the cached cursors, the last first.
    ~TkrBlobLinkHandler() override;

  private:
    TkrInternalReadWritePortal blhPortal;
    TkrServerDatabase* blhDatabase;
    std::unique_ptr<os::StringList> blhBlobCursors;
    Ref<IkrRequestCloseHandler> blhRequestClose;
    std::atomic<bool> blhDestroying{false};
};

}  // namespace kr
