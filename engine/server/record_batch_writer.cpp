#include "engine/server/record_batch_writer.h"

#include <cstring>

#include "engine/dictionary/field_descriptors.h"

namespace kr {

TkrRecordBatchWriter::TkrRecordBatchWriter(const TkrFieldsDescriptor& aFields,
                                           std::vector<int32_t> aBlobFields, int32_t aRecordsPerBatch)
    : bwFields(aFields), bwBlobFields(std::move(aBlobFields)), bwRecordLength(aFields.RecordLength()) {
    if (aRecordsPerBatch > 0) bwStream.SetCapacity((bwRecordLength + 4) * aRecordsPerBatch + 8);
    Put32(0);
    Put32(0);
}

void TkrRecordBatchWriter::Put32(int32_t aValue) {
    uint8_t bytes[4];
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(static_cast<uint32_t>(aValue) >> (8 * i));
    bwStream.Write(bytes, 4);
}

void TkrRecordBatchWriter::Add(const uint8_t* aRecord,
                               const std::vector<std::optional<std::vector<uint8_t>>>& aBlobs) {
    const int64_t lengthAt = bwStream.Position32();
    Put32(0);
    const int64_t recordAt = bwStream.Position32();
    bwStream.Write(aRecord, bwRecordLength);
    for (size_t i = 0; i < bwBlobFields.size() && i < aBlobs.size(); ++i) {
        if (!aBlobs[i]) continue;
        const int64_t offset = bwStream.Position32();
        Put32(static_cast<int32_t>(aBlobs[i]->size()));
        if (!aBlobs[i]->empty()) bwStream.Write(aBlobs[i]->data(), static_cast<int64_t>(aBlobs[i]->size()));
        bwFields.SetRecordField(bwBlobFields[i], static_cast<uint8_t*>(bwStream.Memory()) + recordAt,
                                &offset);
    }
    const int64_t end = bwStream.Position32();
    auto* memory = static_cast<uint8_t*>(bwStream.Memory());
    const auto length = static_cast<uint32_t>(end - recordAt);
    for (int i = 0; i < 4; ++i) memory[lengthAt + i] = static_cast<uint8_t>(length >> (8 * i));
    ++bwCount;
    for (int i = 0; i < 4; ++i)
        memory[4 + i] = static_cast<uint8_t>(static_cast<uint32_t>(bwCount) >> (8 * i));
}

void TkrRecordBatchWriter::Reset() {
    bwCount = 0;
    auto* memory = static_cast<uint8_t*>(bwStream.Memory());
    std::memset(memory + 4, 0, 4);
    bwStream.SetPosition(8);
}

}  // namespace kr
