#pragma once
// The mapping handler of a live (updatable) result: the result's columns shown over the fields of the
// table the result reads. Two table proxies do the field work: one over the table cursor (its fields are
// the table's) and one over the mapping cursor (its fields are the result columns); each is pointed at
// the record being mapped for the length of one call and put back on its own buffer afterwards, also
// when the call fails.
//
// - ExternalToInternalMap[i] is the table field shown by result column i, -1 for a computed column, so
//   writing a record through the result leaves the table fields of computed columns untouched.
// - InternalToExternalMap[i] is the result column that shows table field i, -1 when none does.
// - A computed column's value comes from its calculator, given the table record.
// BLOB fields pass their BLOB number unchanged; other values are copied as variants (not truncated,
// trailing blanks trimmed).
//
// The table proxy of the live result fills the maps, calculators and proxies when it builds the mapping
// cursor; the handler owns them from then on.
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/server/mapping_cursor.h"

namespace kr {

class TkrFieldsDescriptor;
class TkrSqlColumnCalculator;
class TkrSqlTableProxy;

class TkrSqlLiveCursorMappingHandler : public TkrBaseMappingHandler {
  public:
    // An empty dictionary describes the result layout until the table proxy fills it.
    TkrSqlLiveCursorMappingHandler();
    ~TkrSqlLiveCursorMappingHandler() override;

    int32_t MapFieldNoIn(int32_t aFieldNo) override;
    int32_t MapFieldNoOut(int32_t aFieldNo) override;
    // A result record written by the client into a table record; exceptions pass on.
    uint32_t MapRecordIn(const uint8_t* aSource, uint8_t* aTarget) override;
    // A table record shown as a result record; an exception becomes the code the mapping cursor converts
    // it to (the converted text left for the thread).
    uint32_t MapRecordOut(const uint8_t* aSource, uint8_t* aTarget) override;

    std::vector<int32_t> InternalToExternalMap;
    std::vector<int32_t> ExternalToInternalMap;
    // Per result column; nullptr for plain columns.
    std::vector<std::unique_ptr<TkrSqlColumnCalculator>> fExprEvaluator;
    std::unique_ptr<TkrSqlTableProxy> InternalCursorProxy;
    std::unique_ptr<TkrSqlTableProxy> ExternalCursorProxy;
    TkrFieldsDescriptor* InternalFieldsDescriptor = nullptr;

  private:
    // Copies one field's value (or BLOB number) from aFrom to aTo.
    static void CopyField(TkrSqlTableProxy& aFrom, int32_t aFromField, TkrSqlTableProxy& aTo,
                          int32_t aToField);
};

}  // namespace kr
