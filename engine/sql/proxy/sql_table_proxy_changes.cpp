// The table proxy's record changes: inserts, updates and deletes through the record buffer, and batch
// posting, which hands the cursor 512 records at a time, and the live mapping of an updatable result.
#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/indices_descriptors.h"
#include "engine/dictionary/key_descriptors.h"
#include "engine/dictionary/locale_descriptor.h"
#include "engine/dictionary/sql_filter.h"
#include "engine/foundation/assertions.h"
#include "engine/foundation/errors.h"
#include "engine/server/mapping_cursor.h"
#include "engine/server/record_batch_writer.h"
#include "engine/server/server_base_cursor.h"
#include "engine/server/sql_engine_classes.h"
#include "engine/sql/proxy/sql_field_proxy.h"
#include "engine/sql/proxy/sql_live_mapping.h"
#include "engine/sql/proxy/sql_table_proxy.h"
#include "engine/sql/query/sql_column_calculator.h"
#include "engine/sql/tree/sql_node.h"
#include "engine/storage/deadline.h"

namespace kr {

// One pass: InitRecord zeroes every field's bytes and sets every NULL bit, which is what nulling the
// fields one by one after it would write again.
void TkrSqlTableProxy::Insert() { FieldsDescriptor().InitRecord(FRecordBuffer); }

void TkrSqlTableProxy::SetDefaults() { OpenCursor().sacSetDefaultsInsert(FRecordBuffer); }

// The caller reads the counter before its insert and passes that reading in. If 0 became 1, both
// the database proxy and the server database get 1; an unchanged counter leaves the value of an
// earlier insert in place.
void TkrSqlTableProxy::RecordAutoInc(uint32_t aBefore) {
    const uint32_t after = OpenCursor().sbcAutoIncGet();
    if (after == aBefore) return;
    if (FDataBase != nullptr) {
        FDataBase->SetLastAutoInc(after);
        FDataBase->ServerDatabase()->SetLastAutoInc(after);
    }
}

// In batch mode a return of 0 means that the record is queued, not that it is stored. A refusal
// comes later, as an exception out of FlushBatch, even for a caller that passed aResultChecked.
uint32_t TkrSqlTableProxy::Post(bool aResultChecked) {
    if (BatchPostMode && BatchPostStream) {
        // The test stands before the Add, so a full stream waits for the next post: posts 1 to 512
        // fill it, and post 513 sends those and then becomes the first record of the next batch.
        if (BatchPostStream->Count() >= krBatchPostRecords) {
            FlushBatch();
            krCheckThreadDeadline();
        }
        BatchPostStream->Add(FRecordBuffer);
        return 0;
    }
    const uint32_t before = OpenCursor().sbcAutoIncGet();
    const uint32_t code = OpenCursor().sbcRecordInsert(krltNoLock, krAllInsertOptions, FRecordBuffer);
    // The exception leaves before fNoRecord and the last auto-increment value are touched. With
    // aResultChecked the caller must look at the returned code itself.
    if (code != 0 && !aResultChecked) throw EkrSqlDatabaseProxyException(code);
    fNoRecord = false;
    RecordAutoInc(before);
    return code;
}

// Goes straight to the cursor even in batch mode, so its record overtakes those still queued. A
// failure is never raised from the code here; the caller has to test the result.
uint32_t TkrSqlTableProxy::PostNoDefaults() {
    const uint32_t before = OpenCursor().sbcAutoIncGet();
    // The enumerators are bit positions, hence the shifts; Post passes krAllInsertOptions instead
    // of these two.
    const uint32_t code = OpenCursor().sbcRecordInsert(
        krltNoLock, static_cast<TkrInsertOptions>((1u << ioSetAutoInc) | (1u << ioValidate)), FRecordBuffer);
    fNoRecord = false;
    RecordAutoInc(before);
    return code;
}

// Like Delete, hands the cursor's code back without raising, whereas Empty turns a nonzero code
// into an exception.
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
    // The mode is on even when no stream was made. Post tests for both, and EndBatchPostMode
    // returns early without a stream, so callers can bracket any table the same way.
    BatchPostMode = true;
}

// The mode goes off before anything can fail, so after an exception a new batch may begin.
// Cancelling drops the queued records alone; batches flushed earlier were already handed to the
// cursor.
void TkrSqlTableProxy::EndBatchPostMode(bool aCancel) {
    if (!BatchPostMode) krAssertionFailure(u"krSqlTableProxy", __LINE__);
    BatchPostMode = false;
    if (!BatchPostStream) return;
    std::unique_ptr<TkrRecordBatchWriter> stream = std::move(BatchPostStream);
    if (!aCancel && stream->Count() > 0) {
        // FlushBatch works on the member, so the stream is moved back for it. On a cancel or with
        // nothing queued, the local variable destroys the stream on return.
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
    // Needs a stream; both callers have checked for one. No auto-increment value is published on
    // this path.
    const uint32_t code = OpenCursor().sbcRecordInsertBatch(BatchPostStream->Stream());
    ++fBatchInsertCount;
    // Reset comes before the code is tested, so a refused batch is counted and its records are not
    // sent a second time.
    BatchPostStream->Reset();
    if (code != 0) throw EkrSqlDatabaseProxyException(code);
}

// Ownership does not move: the caller keeps the new buffer alive while it is in use and puts the
// returned one back afterwards.
uint8_t* TkrSqlTableProxy::SwapRecordBuffer(uint8_t* aNewBuffer) noexcept {
    uint8_t* previous = FRecordBuffer;
    FRecordBuffer = aNewBuffer;
    return previous;
}

bool TkrSqlTableProxy::UseNonStrictAssignment() {
    // An empty cached value means not read yet. Once a value is found, "0" included, it stays for
    // the life of the proxy; an absent option is looked up again on each call.
    if (fUseNonstrict.empty() && FDataBase != nullptr) {
        std::u16string value;
        if (TkrAbstractSession* session = FDataBase->ServerDatabase()->Session())
            if (session->esoOptionGetEffective(u"NONSTRICTASSIGNMENT", value) == 0) fUseNonstrict = value;
    }
    return fUseNonstrict == u"1";
}

}  // namespace kr

namespace kr {

namespace {

// A base field copied into the live result's layout with its name, description, type, size, decimals,
// required flag and locale.
TkrFieldDescriptor& CopyFieldInto(TkrFieldsDescriptor& aLayout, const TkrFieldDescriptor& aField) {
    TkrFieldDescriptor& copy = aLayout.AddField(aField.Name(), aField.Desc(), aField.Type(), aField.Units(),
                                                aField.DecPl(), aField.Required());
    if (const TkrLocaleDescriptor* locale = krSqlCopiedLocale(aField))
        copy.AddLocaleDescriptor().Assign(*locale);
    return copy;
}

}  // namespace

// Fills the handler completely (layout, evaluators, filter, maps) before the mapping cursor takes
// it over. It can be done once per proxy, and needs a cursor that is a TkrServerBaseCursor.
void TkrSqlTableProxy::SetMappingCursor(TkrSqlContext* Context, std::u16string_view aFilterExpr,
                                        const os::StringList& aFieldList) {
    auto* base = dynamic_cast<TkrServerBaseCursor*>(&OpenCursor());
    if (base == nullptr || FMappingCursor != nullptr) krAssertionFailure(u"krSqlTableProxy", __LINE__);
    TkrFieldsDescriptor& fields = FieldsDescriptor();
    const int32_t lcid = FDataBase != nullptr ? FDataBase->LCID() : 2048;
    const TkrSqlPSMDictionaryMode mode = FDataBase != nullptr ? FDataBase->DictionaryMode() : dmDisabled;

    auto handler = std::make_unique<TkrSqlLiveCursorMappingHandler>();
    handler->InternalFieldsDescriptor = &fields;
    handler->InternalCursorProxy = std::make_unique<TkrSqlTableProxy>(
        this, krAcquireCursorDatabaseProxy(base, lcid, mode).release(), base, u"", u"", somWriteShared, true);
    // This inner proxy shares the base cursor with the present table, so it must not close it.
    handler->InternalCursorProxy->SetLeaveCursorOpen(true);
    TkrFieldsDescriptor& layout = handler->Dictionary()->FieldsDescriptor();
    handler->fExprEvaluator.resize(static_cast<size_t>(aFieldList.Count()));
    for (int i = 0; i < aFieldList.Count(); ++i) {
        // The object stored with a list entry decides its kind: a node makes a computed column,
        // null a plain field looked up by name. Each entry adds one column, so evaluator i belongs
        // to column i.
        if (auto* expression = static_cast<TkrSqlNode*>(aFieldList.Objects(i))) {
            layout.AddField(SanitizedColumnName(aFieldList[i]), u"", expression->GetType(Context),
                            expression->GetSize(Context), expression->GetDecimals(Context), false);
            handler->fExprEvaluator[static_cast<size_t>(i)] =
                std::make_unique<TkrSqlColumnCalculator>(fields, base, expression->ToString(), FAlias);
            continue;
        }
        const int32_t number = fields.GetFieldFromName(aFieldList[i]);
        if (number < 0) throw EkrInternalSQLException(u"Column " + aFieldList[i] + u" not found in table");
        CopyFieldInto(layout, fields.FieldDescriptor(number));
    }
    // The key fields of the active index stay in the view, hidden, so that it keeps the index order.
    if (TkrIndexDescriptor* index = CurIndex != krSqlUnknownIndex ? FindIndex(CurIndex) : nullptr)
        if (auto* key = dynamic_cast<TkrCompKeyDescriptor*>(&index->KeyDescriptor()))
            for (int32_t k = 0; k < key->KeyFieldCount(); ++k) {
                const int32_t number = key->KeyFields(k).FieldNumber();
                if (number < 0 || number >= fields.FieldCount()) continue;
                const TkrFieldDescriptor& field = fields.FieldDescriptor(number);
                // With an index on (a, b) and a view of a alone, a is already there and b is added
                // as a hidden column.
                if (layout.GetFieldFromName(field.Name()) >= 0) continue;
                CopyFieldInto(layout, field).SetNoClientAccess(true);
            }
    // The hidden key columns get empty evaluator slots, which mark them as plain fields for the
    // maps below.
    handler->fExprEvaluator.resize(static_cast<size_t>(layout.FieldCount()));
    if (!aFilterExpr.empty()) {
        // The cursor keeps an engine of its own made from the descriptor. The condition's columns may be
        // qualified with the statement's alias of the table.
        TkrSqlFilterDescriptor filter{std::u16string(aFilterExpr), FAlias};
        TkrFilterID filterID = 0;
        uint32_t code = base->FilterAddCustom(&filter, filterID);
        // The filter is activated if adding it succeeded; the code of whichever step failed is
        // raised.
        if (code == 0) code = base->FilterActivate(filterID);
        if (code != 0) throw EkrSqlDatabaseProxyException(code);
    }
    // For a table (a, b, c) shown as c and a computed b, with no hidden columns, this map holds
    // -1, -1, 0 and the reverse one 2, -1. A negative entry means no counterpart on the other
    // side.
    handler->InternalToExternalMap.resize(static_cast<size_t>(fields.FieldCount()));
    for (int32_t i = 0; i < fields.FieldCount(); ++i) {
        // A computed column of a field's name shows its own value, not the field's.
        const int32_t column = layout.GetFieldFromName(fields.FieldDescriptor(i).Name());
        handler->InternalToExternalMap[i] =
            column >= 0 && handler->fExprEvaluator[static_cast<size_t>(column)] ? -1 : column;
    }
    handler->ExternalToInternalMap.resize(static_cast<size_t>(layout.FieldCount()));
    for (int32_t i = 0; i < layout.FieldCount(); ++i)
        handler->ExternalToInternalMap[i] = handler->fExprEvaluator[static_cast<size_t>(i)]
                                                ? -1
                                                : fields.GetFieldFromName(layout.FieldDescriptor(i).Name());

    // Taken before the move below, after which the mapping cursor owns the handler and the
    // unique_ptr is empty.
    TkrSqlLiveCursorMappingHandler* live = handler.get();
    TkrServerMappingCursor* mapping = nullptr;
    try {
        mapping = krNewServerObject<TkrServerMappingCursor>(base, std::move(handler));
    } catch (...) {
        // The mapping cursor took the cursor with it.
        ReleaseCursor();
        throw;
    }
    FMappingCursor = mapping;
    fLiveMappingHandler = live;
    // Can be made only now, since it works on the mapping cursor. That cursor holds the handler
    // and so this proxy too, which is why the proxy must leave it open.
    live->ExternalCursorProxy =
        std::make_unique<TkrSqlTableProxy>(this, krAcquireCursorDatabaseProxy(mapping, lcid, mode).release(),
                                           mapping, u"", u"", somWriteShared, true);
    live->ExternalCursorProxy->SetLeaveCursorOpen(true);
}

}  // namespace kr
