#pragma once
// One foreign key on its way from the statement that defines it (CREATE TABLE, ALTER TABLE) to the proxies
// that build its referential-integrity descriptors. A plain value, never stored. A new object refers with
// RESTRICT for both actions, as the SQL text's default does: a constraint nobody set must never cascade.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/dictionary/field_types.h"

namespace kr {

// Referential actions (the ordinals are stored in node streams).
enum TkrSqlReferenceAction : int32_t { raCascade = 0, raRestrict = 1, raSetNull = 2, raSetDefault = 3 };

class TkrSqlForeignKeyConstraint {
  public:
    void AddColumn(int32_t C, TkrFieldType FieldType) {
        FColumns.push_back(C);
        FColumnTypes.push_back(FieldType);
    }
    void AddForeignColumnName(std::u16string S) { FForeignColumns.push_back(std::move(S)); }
    int32_t ColumnCount() const noexcept { return static_cast<int32_t>(FColumns.size()); }
    int32_t GetColumn(int32_t aIndex) const { return FColumns.at(static_cast<size_t>(aIndex)); }
    TkrFieldType GetColumnType(int32_t aIndex) const { return FColumnTypes.at(static_cast<size_t>(aIndex)); }
    const std::vector<std::u16string>& ForeignColumns() const noexcept { return FForeignColumns; }

    std::u16string FName;
    std::u16string FTableName;
    std::u16string FIndexName;
    TkrSqlReferenceAction FUpdateAction = raRestrict;
    TkrSqlReferenceAction FDeleteAction = raRestrict;

  private:
    std::vector<int32_t> FColumns;
    std::vector<TkrFieldType> FColumnTypes;
    std::vector<std::u16string> FForeignColumns;
};

}  // namespace kr
