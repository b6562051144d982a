// The table proxy's record changes: inserts, updates and deletes through the record buffer, and batch
// posting, which hands the cursor 512 records at a time.
#include "engine/dictionary/field_descriptors.h"
#include "engine/foundation/assertions.h"
#include "engine/server/record_batch_writer.h"
#include "engine/server/server_base_cursor.h"
#include "engine/server/sql_engine_classes.h"
#include "engine/sql/proxy/sql_field_proxy.h"
#include "engine/sql/proxy/sql_table_proxy.h"
#include "engine/storage/deadline.h"

namespace kr {

void TkrSqlTableProxy::Insert() {
    FieldsDescriptor().InitRecord(FRecordBuffer);
    for (int32_t i = 0; i < FieldCount(); ++i) FieldNC(i)->SetFieldToNull();
}

void TkrSqlTableProxy::SetDefaults() { OpenCursor().sacSetDefaultsInsert(FRecordBuffer); }

void TkrSqlTableProxy::RecordAutoInc(uint32_t aBefore) {
    const uint32_t after = OpenCursor().sbcAutoIncGet();
    if (after == aBefore) return;
    if (FDataBase != nullptr) {
        FDataBase->SetLastAutoInc(after);
        FDataBase->ServerDatabase()->SetLastAutoInc(after);
    }
}

uint32_t TkrSqlTableProxy::Post(bool aResultChecked) {
    if (BatchPostMode && BatchPostStream) {
        if (BatchPostStream->Count() >= krBatchPostRecords) {
            FlushBatch();
            krCheckThreadDeadline();
        }
        BatchPostStream->Add(FRecordBuffer);
        return 0;
    }
    const uint32_t before = OpenCursor().sbcAutoIncGet();
    const uint32_t code = OpenCursor().sbcRecordInsert(krltNoLock, krAllInsertOptions, FRecordBuffer);
    if (code != 0 && !aResultChecked) throw EkrSqlDatabaseProxyException(code);
    fNoRecord = false;
    RecordAutoInc(before);
    return code;
}

uint32_t TkrSqlTableProxy::PostNoDefaults() {
    const uint32_t before = OpenCursor().sbcAutoIncGet();
    const uint32_t code = OpenCursor().sbcRecordInsert(
        krltNoLock, static_cast<TkrInsertOptions>((1u << ioSetAutoInc) | (1u << ioValidate)), FRecordBuffer);
    fNoRecord = false;
    RecordAutoInc(before);
    return code;
}

uint32_t TkrSqlTableProxy::Update() { return OpenCursor().sbcRecordModify(FRecordBuffer, true); }

uint32_t TkrSqlTableProxy::Delete() { return OpenCursor().sbcRecordDelete(FRecordBuffer); }

void TkrSqlTableProxy::Empty() {
    if (const uint32_t code = OpenCursor().sbcDeleteRecords()) throw EkrSqlTableProxyException(code);
}

void TkrSqlTableProxy::BeginBatchPostMode() {
    if (BatchPostMode) krAssertionFailure(u"krSqlTableProxy", __LINE__);
    bool anyBlob = false;
    for (int32_t i = 0; i < FieldCount() && !anyBlob; ++i) anyBlob = FieldNC(i)->IsBlob();
    // BLOBs are written through the cursor field by field: such records are posted one at a time.
    if (!anyBlob)
        BatchPostStream = std::make_unique<TkrRecordBatchWriter>(FieldsDescriptor(), std::vector<int32_t>{},
                                                                 krBatchPostRecords);
    BatchPostMode = true;
}

void TkrSqlTableProxy::EndBatchPostMode(bool aCancel) {
    if (!BatchPostMode) krAssertionFailure(u"krSqlTableProxy", __LINE__);
    BatchPostMode = false;
    if (!BatchPostStream) return;
    std::unique_ptr<TkrRecordBatchWriter> stream = std::move(BatchPostStream);
    if (!aCancel && stream->Count() > 0) {
        BatchPostStream = std::move(stream);
        try {
            FlushBatch();
        } catch (...) {
            BatchPostStream.reset();
            throw;
        }
        BatchPostStream.reset();
    }
}

void TkrSqlTableProxy::FlushBatch() {
    const uint32_t code = OpenCursor().sbcRecordInsertBatch(BatchPostStream->Stream());
    ++fBatchInsertCount;
    BatchPostStream->Reset();
    if (code != 0) throw EkrSqlDatabaseProxyException(code);
}

uint8_t* TkrSqlTableProxy::SwapRecordBuffer(uint8_t* aNewBuffer) noexcept {
    uint8_t* previous = FRecordBuffer;
    FRecordBuffer = aNewBuffer;
    return previous;
}

bool TkrSqlTableProxy::UseNonStrictAssignment() {
    if (fUseNonstrict.empty() && FDataBase != nullptr) {
        std::u16string value;
        if (TkrAbstractSession* session = FDataBase->ServerDatabase()->Session())
            if (session->esoOptionGetEffective(u"NONSTRICTASSIGNMENT", value) == 0) fUseNonstrict = value;
    }
    return fUseNonstrict == u"1";
}

}  // namespace kr
