/*
 * Serves a batch fetch by passing each request on to the table access or to the BLOB handler, both
 * held but not owned, and handing their result codes back unchanged.
 */
#include "engine/server/table_batch_source.h"

#include <cstring>

#include "engine/foundation/errors.h"
#include "engine/foundation/memory_stream.h"
#include "engine/server/blob_handlers.h"
#include "engine/server/server_table_access.h"

namespace kr {

uint32_t TkrTableBatchSource::BatchRecord(bool aForward, uint8_t* aRecord) {
    const std::span<uint8_t> record(aRecord, static_cast<size_t>(tbsAccess.RecordLength()));
    return aForward ? tbsAccess.RecordGetNext(record) : tbsAccess.RecordGetPrior(record);
}

uint32_t TkrTableBatchSource::BatchBookmark(uint8_t* aBookmark, uint32_t aSize) {
    return tbsAccess.GetBookmark(std::span<uint8_t>(aBookmark, aSize));
}

uint32_t TkrTableBatchSource::BatchBlobLength(int32_t aField, int64_t aBlobNr, uint32_t& aLength) {
    aLength = 0;
    // Without a handler this succeeds with length 0, whereas BatchBlobRead answers DBIERR_READERR,
    // so the length has to be asked first.
    if (tbsBlobHandler == nullptr) return 0;
    return tbsBlobHandler->BlobGetLength(tbsAccess.Transaction(), aField, false, aBlobNr, aLength);
}

uint32_t TkrTableBatchSource::BatchBlobRead(int32_t aField, int64_t aBlobNr, uint32_t aLength,
                                            uint8_t* aData) {
    if (tbsBlobHandler == nullptr) return DBIERR_READERR;
    TkrMemoryStream stream(static_cast<int32_t>(aLength));
    if (const uint32_t code =
            tbsBlobHandler->BlobRead(tbsAccess.Transaction(), aField, false, aBlobNr, 0, aLength, stream))
        return code;
    // The size is compared before the copy, because memcpy takes aLength bytes whatever the stream
    // holds; a short or long read becomes an error.
    if (stream.Size() != aLength) return DBIERR_READERR;
    std::memcpy(aData, stream.Memory(), aLength);
    return 0;
}

}  // namespace kr
