#pragma once
// Writes the stream that a table cursor's batch insert (sbcRecordInsertBatch) takes: 4 bytes the reader
// skips (0), the 32-bit count of entries, then per entry its 32-bit length, the record image (the fields
// descriptor's record length) and, for every BLOB field of the image that is not null, the block the field
// points at (32-bit length and bytes; the field holds the block's offset in the stream). Little-endian.
//
// The writer is reused across batches: Reset starts the next batch at offset 8 over the same memory, and
// the bytes of an earlier, longer batch beyond the last entry are left as they are (the reader stops at
// the count).
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/foundation/memory_stream.h"

namespace kr {

class TkrFieldsDescriptor;

class TkrRecordBatchWriter {
  public:
    // aBlobFields are the numbers of the table's BLOB fields, in field order; aRecordsPerBatch sizes the
    // stream for that many records without BLOBs.
    TkrRecordBatchWriter(const TkrFieldsDescriptor& aFields, std::vector<int32_t> aBlobFields,
                         int32_t aRecordsPerBatch = 0);

    // Appends one record image. aBlobs holds one value per BLOB field (or is empty): nullopt leaves the
    // field null, an empty value sends a block of length 0.
    void Add(const uint8_t* aRecord, const std::vector<std::optional<std::vector<uint8_t>>>& aBlobs = {});
    int32_t Count() const noexcept { return bwCount; }
    // The stream to hand to the batch insert (the count is written as records are added).
    TkrMemoryStream& Stream() noexcept { return bwStream; }
    // Starts the next batch over the same memory.
    void Reset();

  private:
    void Put32(int32_t aValue);

    const TkrFieldsDescriptor& bwFields;
    std::vector<int32_t> bwBlobFields;
    int32_t bwRecordLength;
    int32_t bwCount = 0;
    TkrMemoryStream bwStream;
};

}  // namespace kr
