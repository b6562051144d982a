/*
 * Translates records and field numbers between a table and the live result laid over it. Both
 * record mappings borrow the two table proxies through a BufferSwap, walk the map of their
 * direction and let CopyField move one field at a time; the outward one then adds the computed
 * columns. Maps, calculators and proxies must be filled before a record is mapped. As the proxies
 * are shared by all calls, two mappings on one handler must not overlap.
 */
#include "engine/sql/proxy/sql_live_mapping.h"

#include "engine/dictionary/data_dictionary.h"
#include "engine/foundation/exception_conversion.h"
#include "engine/sql/proxy/sql_field_proxy.h"
#include "engine/sql/proxy/sql_table_proxy.h"
#include "engine/sql/query/sql_column_calculator.h"

namespace kr {

namespace {

// Points both proxies at the records of one call and puts their former buffers back when it ends.
class BufferSwap {
  public:
    // The former buffers are read in the initializer list, before the body replaces them. Both
    // records stay the caller's and must outlive this object.
    BufferSwap(TkrSqlTableProxy& aInternal, uint8_t* aInternalRecord, TkrSqlTableProxy& aExternal,
               uint8_t* aExternalRecord)
        : fInternal(aInternal),
          fExternal(aExternal),
          fInternalBefore(aInternal.RecordBuffer()),
          fExternalBefore(aExternal.RecordBuffer()) {
        fInternal.SetRecordBuffer(aInternalRecord);
        fExternal.SetRecordBuffer(aExternalRecord);
    }
    // Runs during unwinding too, so a field copy that throws cannot leave a proxy pointing at a
    // caller's record.
    ~BufferSwap() {
        fInternal.SetRecordBuffer(fInternalBefore);
        fExternal.SetRecordBuffer(fExternalBefore);
    }
    BufferSwap(const BufferSwap&) = delete;
    BufferSwap& operator=(const BufferSwap&) = delete;

  private:
    TkrSqlTableProxy& fInternal;
    TkrSqlTableProxy& fExternal;
    uint8_t* fInternalBefore;
    uint8_t* fExternalBefore;
};

// A number outside the map gets the same answer as an unmapped one: with {1, 0, -1}, 0 gives 1,
// while 2, 3 and -5 all give -1.
int32_t MapEntry(const std::vector<int32_t>& aMap, int32_t aFieldNo) {
    if (aFieldNo < 0 || static_cast<size_t>(aFieldNo) >= aMap.size()) return -1;
    return aMap[static_cast<size_t>(aFieldNo)];
}

}  // namespace

TkrSqlLiveCursorMappingHandler::TkrSqlLiveCursorMappingHandler()
    : TkrBaseMappingHandler(std::make_unique<TkrDataDictionary>()) {}

TkrSqlLiveCursorMappingHandler::~TkrSqlLiveCursorMappingHandler() {
    // Each proxy is released from its owner before it goes.
    for (auto* proxy : {InternalCursorProxy.get(), ExternalCursorProxy.get()})
        if (proxy != nullptr) proxy->SetOwner(nullptr);
    ExternalCursorProxy.reset();
    InternalCursorProxy.reset();
}

int32_t TkrSqlLiveCursorMappingHandler::MapFieldNoIn(int32_t aFieldNo) {
    return MapEntry(ExternalToInternalMap, aFieldNo);
}

int32_t TkrSqlLiveCursorMappingHandler::MapFieldNoOut(int32_t aFieldNo) {
    return MapEntry(InternalToExternalMap, aFieldNo);
}

void TkrSqlLiveCursorMappingHandler::CopyField(TkrSqlTableProxy& aFrom, int32_t aFromField,
                                               TkrSqlTableProxy& aTo, int32_t aToField) {
    TkrSqlFieldProxy* from = aFrom.FieldNC(aFromField);
    TkrSqlFieldProxy* to = aTo.FieldNC(aToField);
    if (to->IsBlob())
        to->SetBLOBNo(from->GetBLOBNo());
    else
        to->SetValue(from->GetValue(nullptr, false, krtBoolean, true), false, true);
}

// Table fields that no column shows keep what aTarget held, so it must already be a complete
// record. If two columns show one field, the later column wins.
uint32_t TkrSqlLiveCursorMappingHandler::MapRecordIn(const uint8_t* aSource, uint8_t* aTarget) {
    // The source record is only read: the external proxy's fields are read, never written.
    BufferSwap swap(*InternalCursorProxy, aTarget, *ExternalCursorProxy, const_cast<uint8_t*>(aSource));
    for (size_t i = 0; i < ExternalToInternalMap.size(); ++i)
        if (const int32_t field = ExternalToInternalMap[i]; field != -1)
            CopyField(*ExternalCursorProxy, static_cast<int32_t>(i), *InternalCursorProxy, field);
    return 0;
}

uint32_t TkrSqlLiveCursorMappingHandler::MapRecordOut(const uint8_t* aSource, uint8_t* aTarget) {
    try {
        // Declared inside the try block, so the buffers are back in place before the handler below
        // converts the exception.
        BufferSwap swap(*InternalCursorProxy, const_cast<uint8_t*>(aSource), *ExternalCursorProxy, aTarget);
        for (size_t i = 0; i < InternalToExternalMap.size(); ++i)
            if (const int32_t column = InternalToExternalMap[i]; column != -1)
                CopyField(*InternalCursorProxy, static_cast<int32_t>(i), *ExternalCursorProxy, column);
        // Calculators read the table record itself, not the columns just copied, so the order of
        // computed columns does not matter.
        for (size_t i = 0; i < fExprEvaluator.size(); ++i)
            if (fExprEvaluator[i])
                ExternalCursorProxy->FieldNC(static_cast<int32_t>(i))
                    ->SetValue(fExprEvaluator[i]->GetValue(aSource), false, true);
        return 0;
    } catch (...) {
        if (bmhMappingCursor != nullptr)
            return bmhMappingCursor->asoConvertException(std::current_exception());
        return ConvertCurrentException();
    }
}

}  // namespace kr
