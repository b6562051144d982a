#pragma once
// The batch fetch over a table access: records by step, bookmarks of the access's index, and BLOBs
// through a BLOB handler in the access's transaction (none: every BLOB is sent as null).
#include "engine/server/server_base_cursor.h"

namespace kr {

class TkrServerTableAccess;
class TkrBaseBlobHandler;

class TkrTableBatchSource final : public IkrRecordBatchSource {
  public:
    TkrTableBatchSource(TkrServerTableAccess& aAccess, TkrBaseBlobHandler* aBlobHandler)
        : tbsAccess(aAccess), tbsBlobHandler(aBlobHandler) {}

    uint32_t BatchRecord(bool aForward, uint8_t* aRecord) override;
    uint32_t BatchBookmark(uint8_t* aBookmark, uint32_t aSize) override;
    uint32_t BatchBlobLength(int32_t aField, int64_t aBlobNr, uint32_t& aLength) override;
    uint32_t BatchBlobRead(int32_t aField, int64_t aBlobNr, uint32_t aLength, uint8_t* aData) override;

  private:
    TkrServerTableAccess& tbsAccess;
    TkrBaseBlobHandler* tbsBlobHandler;
};

}  // namespace kr
