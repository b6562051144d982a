// The table proxy's foreign keys and reference queries: both sides of a foreign key, removing one, and the
// questions DROP and ALTER ask before they change a table.
#include <algorithm>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/indices_descriptors.h"
#include "engine/dictionary/key_descriptors.h"
#include "engine/dictionary/mapper_descriptors.h"
#include "engine/dictionary/ref_integrity_descriptors.h"
#include "engine/dictionary/table_descriptors.h"
#include "engine/dictionary/validation_descriptors.h"
#include "engine/foundation/exceptions.h"
#include "engine/server/sql_engine_classes.h"
#include "engine/sql/builder/sql_builder.h"
#include "engine/sql/proxy/sql_dictionary_edits.h"
#include "engine/sql/proxy/sql_field_proxy.h"
#include "engine/sql/proxy/sql_table_proxy.h"
#include "engine/sql/tree/sql_node.h"
#include "platform/format.h"
#include "platform/unicode.h"

namespace kr {

namespace {

// Comparisons of table, index and constraint names made in this file go through this one helper,
// so they follow one folding rule; lookups by the dictionary classes bring their own.
bool SameName(std::u16string_view a, std::u16string_view b) { return os::SameFolding(a, b); }

// Callers build the map straight after copying the dictionary, while old and new still hold the
// same fields, so pairing by name finds a partner for each. The edits that follow add or remove
// references and indices and leave the fields alone, so the map still fits when Restructure takes
// it.
std::unique_ptr<TkrTableMapperDescriptor> MapByName(const TkrBaseTableDescriptor& aOld,
                                                    const TkrBaseTableDescriptor& aNew) {
    auto map = std::make_unique<TkrTableMapperDescriptor>();
    map->MapAllTablesAndFieldsByName(aOld, aNew, dlaFail);
    return map;
}

// Gives null when the index has another kind of key, because the cast is made on a pointer;
// callers test for that before they read key columns.
const TkrCompKeyDescriptor* CompositeKey(const TkrIndexDescriptor& aIndex) {
    return dynamic_cast<const TkrCompKeyDescriptor*>(&aIndex.KeyDescriptor());
}

// A reference can name its target table through two kinds of cursor. With any other kind the
// answer is an empty name, which then fails the comparison with the table a caller asks about.
std::u16string TargetName(const TkrReferenceDescriptor& aReference) {
    if (auto* table = dynamic_cast<const TkrTableTargetCursorDescriptor*>(&aReference.TargetCursor()))
        return table->TableName();
    if (auto* relative = dynamic_cast<const TkrRelativeTargetCursorDescriptor*>(&aReference.TargetCursor()))
        return relative->TableName();
    return {};
}

// The required-target action tells the detail side of a foreign key from the master side:
// AddForeignKeyConstraint puts it on the detail's reference, while the master's reference gets its
// update and delete actions instead.
bool HasTargetRequired(const TkrReferenceDescriptor& aReference) {
    for (int32_t i = 0; i < aReference.ActionCount(); ++i)
        if (dynamic_cast<const TkrTargetRequiredActionDescriptor*>(&aReference.Actions(i)) != nullptr)
            return true;
    return false;
}

}  // namespace

// Writes the master's side into the dictionary it is given and leaves the restructure to the
// caller, so a table that refers to itself can receive both sides in one go. The list holds master
// columns when aListHasMasterFields is set; otherwise it holds the detail's column names, which
// are used as they are if the master has a column for each.
void TkrSqlTableProxy::AddMasterConstraint2(std::u16string_view aDetailTableName,
                                            std::u16string_view aDetailIndexName,
                                            const std::vector<std::u16string>& aFieldList,
                                            bool aListHasMasterFields, TkrSqlReferenceAction aUpdateAction,
                                            TkrSqlReferenceAction aDeleteAction,
                                            TkrDataDictionary& aDictionary) {
    const TkrFieldsDescriptor& fields = aDictionary.FieldsDescriptor();
    std::vector<std::u16string> columns = aFieldList;
    const bool allFields = std::all_of(aFieldList.begin(), aFieldList.end(), [&](const std::u16string& name) {
        return fields.GetFieldFromName(name) >= 0;
    });
    // Example: a detail column cust refers to a master that has no cust but a unique key on id.
    // The list {cust} cannot be used, so the search below replaces it with {id}. The columns are
    // then paired by position, not by name.
    if (!aListHasMasterFields && !allFields) {
        columns.clear();
        const TkrMainIndicesDescriptor* indices = aDictionary.IndicesDescriptor();
        // The search ends at the first index that fits, in index order, since columns is no longer
        // empty then. A match does fill it: this branch is reached only if some name was not
        // found, so the list, and with it the key, has at least one column.
        for (int32_t i = 0; indices != nullptr && i < indices->IndexCount() && columns.empty(); ++i) {
            const TkrIndexDescriptor& index = indices->IndexDescriptor(i);
            const TkrCompKeyDescriptor* key = CompositeKey(index);
            // A key qualifies when it refuses duplicates, covers the rows without a filter and has
            // as many columns as the foreign key.
            if (index.Dups() != idNull || key == nullptr || key->Filter() != nullptr ||
                key->KeyFieldCount() != static_cast<int32_t>(aFieldList.size()))
                continue;
            for (int32_t k = 0; k < key->KeyFieldCount(); ++k)
                columns.push_back(fields.FieldDescriptor(key->KeyFields(k).FieldNumber()).Name());
        }
        if (columns.empty())
            throw EkrInternalSQLException(
                u"The master table in a references clause must have a unique or primary key that matches the "
                u"referenced columns");
    }
    std::vector<int32_t> numbers;
    for (const std::u16string& column : columns) {
        // A negative number means the table has no such column. This catches a misspelt name in an
        // explicit master column list, which skipped the search above.
        const int32_t number = fields.GetFieldFromName(column);
        if (number < 0)
            throw EkrInternalSQLException(u"Invalid master column (" + column + u") in REFERENCES clause");
        numbers.push_back(number);
    }
    TkrReferenceDescriptor& reference =
        krSqlAddReference(aDictionary, FName, aDetailTableName, aDetailIndexName, numbers);
    krSqlAddMasterActions(reference, aUpdateAction, aDeleteAction);
}

// Works on a copy of the dictionary, so an exception from AddMasterConstraint2 leaves the table as
// it was. AddForeignKeyConstraint calls this on the master's own proxy when master and detail are
// different tables.
void TkrSqlTableProxy::AddMasterConstraint(std::u16string_view aDetailTableName,
                                           std::u16string_view aDetailIndexName,
                                           const std::vector<std::u16string>& aFieldList,
                                           bool aListHasMasterFields, TkrSqlReferenceAction aUpdateAction,
                                           TkrSqlReferenceAction aDeleteAction) {
    std::unique_ptr<TkrDataDictionary> copy = DictionaryCopy();
    auto map = MapByName(*OpenCursor().ac_GetDictionary(), *copy);
    AddMasterConstraint2(aDetailTableName, aDetailIndexName, aFieldList, aListHasMasterFields, aUpdateAction,
                         aDeleteAction, *copy);
    // Restructure reports failure as a non-zero code, which is turned into an exception here.
    if (const uint32_t code = Restructure(*copy, *map)) throw EkrSqlTableProxyException(code);
}

// Runs on the detail table's proxy. It prepares the reference and a supporting index in a
// dictionary copy, has the master take its side, and then restructures this table. Until that last
// step this table is unchanged, so the checks on the way can simply throw.
void TkrSqlTableProxy::AddForeignKeyConstraint(const TkrSqlForeignKeyConstraint& aConstraint,
                                               std::u16string_view aMasterTable) {
    std::unique_ptr<TkrDataDictionary> copy = DictionaryCopy();
    auto map = MapByName(*OpenCursor().ac_GetDictionary(), *copy);
    std::vector<int32_t> columns;
    std::vector<std::u16string> names;
    for (int32_t i = 0; i < aConstraint.ColumnCount(); ++i) {
        columns.push_back(aConstraint.GetColumn(i));
        names.push_back(copy->FieldsDescriptor().FieldDescriptor(aConstraint.GetColumn(i)).Name());
    }
    // The detail's reference names the master's index, FIndexName; the master's reference, added
    // further down, names the index generated here. Each side thus points at the other's key.
    TkrReferenceDescriptor& reference =
        krSqlAddReference(*copy, FName, aMasterTable, aConstraint.FIndexName, columns);
    krSqlAddTargetRequired(reference);
    TkrMainIndicesDescriptor& indices = copy->EnsureIndicesDescriptor();
    std::u16string indexName;
    // Takes the first free number for this master. The first foreign key to Orders gets
    // $SQL$FOREIGNKEY$DETAIL$INDEX#0$Orders and a second one gets #1; a key to another table
    // starts at 0 again, because the table name is part of the index name.
    for (int64_t n = 0;; ++n) {
        indexName = u"$SQL$FOREIGNKEY$DETAIL$INDEX#" + os::IntToStr(n) + u"$" + std::u16string(aMasterTable);
        if (indices.GetIndexFromName(indexName) < 0) break;
    }
    // A constraint without a name takes that of its index. The comparison runs before the new
    // index is added, so it meets the constraints of other indices and not its own.
    const std::u16string constraint = aConstraint.FName.empty() ? indexName : aConstraint.FName;
    for (int32_t i = 0; i < indices.IndexCount(); ++i)
        if (SameName(indices.IndexDescriptor(i).ConstraintName(), constraint))
            throw EkrInternalSQLException(u"Duplicate constraint name:" + constraint);
    // Uses idAll where the unique and primary keys have idNull, because many detail rows may refer
    // to the same master row.
    TkrIndexDescriptor& index = indices.AddIndex(indexName, 0, idAll, u"SQL generated key");
    index.SetConstraintName(constraint);
    auto& key = static_cast<TkrCompKeyDescriptor&>(index.KeyDescriptor());
    for (const int32_t column : columns) key.Add(column);
    // Without a column list in the REFERENCES clause the detail's own names are passed on with the
    // flag off, and AddMasterConstraint2 works out which master columns they stand for.
    const bool hasMasterFields = !aConstraint.ForeignColumns().empty();
    const std::vector<std::u16string>& masterColumns = hasMasterFields ? aConstraint.ForeignColumns() : names;
    // A table that refers to itself takes both sides in the same copy and one restructure. No
    // second proxy is opened on it, and there is nothing to undo if the restructure fails.
    if (SameName(aMasterTable, FName)) {
        AddMasterConstraint2(FName, indexName, masterColumns, hasMasterFields, aConstraint.FUpdateAction,
                             aConstraint.FDeleteAction, *copy);
        if (const uint32_t code = Restructure(*copy, *map)) throw EkrSqlTableProxyException(code);
        return;
    }
    // The master gets its side first; when the detail table's restructure then fails, the master's new
    // reference is taken back, so that neither table keeps half a foreign key.
    const std::u16string detailName = FName;
    TkrSqlDatabaseProxy* database = FDataBase;
    {
        // The master's proxy lives in this block alone, so it is destroyed before this table is
        // restructured. The false argument makes a missing table come back as null, which is
        // reported below with the table's name.
        std::unique_ptr<TkrSqlTableProxy> master =
            database->TableByName(nullptr, u"", aMasterTable, u"", somWriteExclusive, false, u"");
        if (!master)
            throw EkrInternalSQLException(u"Table \"" + std::u16string(aMasterTable) +
                                          u"\" could not be opened");
        master->AddMasterConstraint(detailName, indexName, masterColumns, hasMasterFields,
                                    aConstraint.FUpdateAction, aConstraint.FDeleteAction);
    }
    // The code is kept instead of being thrown at once, since the master's side has to be taken
    // back first.
    const uint32_t code = Restructure(*copy, *map);
    if (code == 0) return;
    try {
        // The generated index name picks out the reference just added, even if this detail table
        // has other foreign keys to the same master.
        if (std::unique_ptr<TkrSqlTableProxy> master =
                database->TableByName(nullptr, u"", aMasterTable, u"", somWriteExclusive, false, u""))
            master->RemoveConstraint(detailName, indexName, u"");
    } catch (...) {
        // The detail table's refusal is the error to report.
    }
    throw EkrSqlTableProxyException(code);
}

// Removes the first reference that fits the target table, the target's index if one is given, and
// the columns of the local index if that is found. It serves either side of a foreign key, because
// both are stored as references.
void TkrSqlTableProxy::RemoveConstraint(std::u16string_view aRefTableName, std::u16string_view aRefIndex,
                                        std::u16string_view aLocalIndex) {
    std::unique_ptr<TkrDataDictionary> copy = DictionaryCopy();
    auto map = MapByName(*OpenCursor().ac_GetDictionary(), *copy);
    TkrRefIntegrityDescriptor* integrity = LookupRefIntegrityDescriptor(*copy);
    if (integrity == nullptr) throw EkrInternalSQLException(u"No RI descriptor found");
    // Stays null if the local index is not found or has no composite key; the column comparison is
    // then left out and the names alone decide.
    const TkrCompKeyDescriptor* localKey = nullptr;
    if (const TkrMainIndicesDescriptor* indices = copy->IndicesDescriptor())
        if (const TkrIndexDescriptor* index = indices->GetDescriptorFromName(aLocalIndex))
            localKey = CompositeKey(*index);
    for (int32_t r = 0; r < integrity->ReferenceCount(); ++r) {
        const TkrReferenceDescriptor& reference = integrity->Reference(r);
        if (!SameName(TargetName(reference), aRefTableName)) continue;
        if (!aRefIndex.empty() && !SameName(reference.TargetIndex(), aRefIndex)) continue;
        // The reference's columns must be the leading columns of the key, in the same order: a key
        // on (a, b, c) fits a reference on (a, b) but not one on (b, a). The size test keeps
        // KeyFields(s) within the key.
        if (localKey != nullptr && localKey->KeyFieldCount() >= reference.SourceCount()) {
            bool same = true;
            for (int32_t s = 0; s < reference.SourceCount() && same; ++s) {
                auto* source = dynamic_cast<const TkrFieldSourceDescriptor*>(&reference.Sources(s));
                same = source != nullptr && source->FieldNumber() == localKey->KeyFields(s).FieldNumber();
            }
            if (!same) continue;
        }
        // Leaves the loop at once: the local reference names the entry just removed, and the count
        // has changed.
        integrity->RemoveReference(r);
        break;
    }
    if (const uint32_t code = Restructure(*copy, *map)) throw EkrSqlTableProxyException(code);
}

// Column order counts here, so a constraint on (a, b) does not stand in the way of one on (b, a).
// A unique index without a constraint name is passed over.
void TkrSqlTableProxy::CheckThatUniqueKeyDoesNotExist(const std::vector<TkrIndexFieldDef>& ColumnList) {
    TkrMainIndicesDescriptor* indices = IndicesDescriptor();
    for (int32_t i = 0; indices != nullptr && i < indices->IndexCount(); ++i) {
        const TkrIndexDescriptor& index = indices->IndexDescriptor(i);
        const TkrCompKeyDescriptor* key = CompositeKey(index);
        // The column count is compared before the loop below indexes ColumnList by key position.
        if (index.Dups() != idNull || key == nullptr || key->Filter() != nullptr ||
            index.ConstraintName().empty() || key->KeyFieldCount() != static_cast<int32_t>(ColumnList.size()))
            continue;
        bool same = true;
        for (int32_t k = 0; k < key->KeyFieldCount() && same; ++k)
            same = key->KeyFields(k).FieldNumber() == ColumnList[static_cast<size_t>(k)].ifdFieldIndex;
        if (same)
            throw EkrInternalSQLException(u"Table " + FName +
                                          u" already has a unique constraint with this set of columns");
    }
}

// Looks at the leading column of each key: an index on (a, b) is reported for a but not for b.
// RefKey is set for the first index found and left untouched when the answer is false.
bool TkrSqlTableProxy::AnyKeyRefersTo(std::u16string_view ColumnName, std::u16string& RefKey) {
    TkrSqlFieldProxy* field = FieldByName(ColumnName);
    if (field == nullptr) throw EkrInternalSQLException(u"Unknown column:" + std::u16string(ColumnName));
    TkrMainIndicesDescriptor* indices = IndicesDescriptor();
    for (int32_t i = 0; indices != nullptr && i < indices->IndexCount(); ++i) {
        const TkrIndexDescriptor& index = indices->IndexDescriptor(i);
        const TkrCompKeyDescriptor* key = CompositeKey(index);
        if (key == nullptr || key->KeyFieldCount() == 0 || key->KeyFields(0).FieldNumber() != field->Index())
            continue;
        RefKey = u"Index: " + index.Name() + u" - Constraint: " + index.ConstraintName();
        return true;
    }
    return false;
}

// Asks each dictionary the database iterates whether it refers to this index, since references are
// kept with the tables that hold them. If several tables do, the last one visited is named;
// aRefTableName is left alone when none does.
bool TkrSqlTableProxy::IndexHasReferences(std::u16string_view aIndexName, std::u16string& aRefTableName) {
    const TkrIndexDescriptor* index = FindIndex(aIndexName);
    if (index == nullptr)
        throw EkrInternalSQLException(u"Index descriptor for index \"" + std::u16string(aIndexName) +
                                      u"\" not found");
    auto* database = dynamic_cast<TkrSqlAbstractDatabase*>(OpenCursor().Database());
    // The callbacks capture nothing, so the index to look for and the table found travel through
    // the void pointer.
    struct Search {
        const TkrIndexDescriptor* Index;
        std::u16string Found;
    } search{index, {}};
    database->sdIterateDictionaries(
        [](void* aCookie, std::u16string_view aTableName, TkrDataDictionary* aDictionary, uint32_t aError) {
            auto* state = static_cast<Search*>(aCookie);
            // Raising here ends the walk, so a dictionary that cannot be read gives an error and
            // not the answer that nothing refers to the index.
            if (aError != 0) krRaiseError(aError);
            bool refers = false;
            aDictionary->IterateReferencing(
                [](TkrDictionaryItem*, void* aFound) {
                    *static_cast<bool*>(aFound) = true;
                    return irContinue;
                },
                &refers, *state->Index, true);
            if (refers) state->Found = std::u16string(aTableName);
            return irContinue;
        },
        false, false, &search);
    if (search.Found.empty()) return false;
    aRefTableName = search.Found;
    return true;
}

// Counts a foreign key from its detail side only. If Orders refers to Customers, Orders answers
// true for Customers; the entry Customers keeps for Orders carries the master's actions and is
// passed over. CHECK conditions that mention the table count as well.
bool TkrSqlTableProxy::RefersTo(std::u16string_view aTableName) {
    if (TkrRefIntegrityDescriptor* integrity = LookupRefIntegrityDescriptor(*OpenCursor().ac_GetDictionary()))
        for (int32_t r = 0; r < integrity->ReferenceCount(); ++r) {
            const TkrReferenceDescriptor& reference = integrity->Reference(r);
            if (HasTargetRequired(reference) && SameName(TargetName(reference), aTableName)) return true;
        }
    return AnyCheckRefersTo([&](TkrSqlBlock& aBlock) { return aBlock.RefersTo(aTableName); });
}

// The column form asks the CHECK conditions alone and does not look at foreign keys.
bool TkrSqlTableProxy::RefersTo(std::u16string_view aTableName, std::u16string_view aColumnName) {
    return AnyCheckRefersTo([&](TkrSqlBlock& aBlock) { return aBlock.RefersTo2(aTableName, aColumnName); });
}

// Shared by both RefersTo forms. Each CHECK text is parsed anew and the walk stops at the first
// condition that answers true. The block belongs to the compiled text of its own turn of the loop,
// so aRefers must not keep a reference to it.
bool TkrSqlTableProxy::AnyCheckRefersTo(const std::function<bool(TkrSqlBlock&)>& aRefers) {
    auto* validations = static_cast<TkrFieldsValidationsDescriptor*>(FieldsDescriptor().Validations());
    if (validations == nullptr) return false;
    for (int32_t i = 0; i < validations->ValidationCount(); ++i) {
        // Validations of other kinds share this list and have no condition to parse, so they are
        // skipped.
        auto* check = dynamic_cast<TkrSqlCheckValidationDescriptor*>(&validations->ValidationDescriptor(i));
        if (check == nullptr) continue;
        std::u16string text = check->Constraint();
        const std::unique_ptr<TkrSqlCompiledText> compiled = ParseCheckCondition(text);
        if (aRefers(compiled->Block())) return true;
    }
    return false;
}

}  // namespace kr
