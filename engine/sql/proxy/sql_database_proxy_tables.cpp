// The database proxy's tables: opening by name, the statement's temporary tables, and building tables
// from SQL column, key and CHECK definitions.
#include <algorithm>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/default_descriptors.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/file_descriptor.h"
#include "engine/dictionary/indices_descriptors.h"
#include "engine/dictionary/key_descriptors.h"
#include "engine/dictionary/locale_descriptor.h"
#include "engine/dictionary/storage_engine_descriptors.h"
#include "engine/dictionary/table_descriptors.h"
#include "engine/dictionary/validation_descriptors.h"
#include "engine/foundation/assertions.h"
#include "engine/foundation/errors.h"
#include "engine/server/engine_interface.h"
#include "engine/server/name_rules.h"
#include "engine/server/server_table_cursor.h"
#include "engine/server/sql_engine_classes.h"
#include "engine/server/table_tasks.h"
#include "engine/sql/builder/sql_builder.h"
#include "engine/sql/proxy/sql_database_proxy.h"
#include "engine/sql/proxy/sql_dictionary_edits.h"
#include "engine/sql/proxy/sql_foreign_key.h"
#include "engine/sql/proxy/sql_meta_table_names.h"
#include "engine/sql/proxy/sql_table_creation.h"
#include "engine/sql/proxy/sql_table_proxy.h"
#include "engine/sql/tree/sql_node.h"
#include "engine/storage/deadline.h"
#include "platform/codepage.h"
#include "platform/format.h"
#include "platform/locale_id.h"
#include "platform/string_list.h"
#include "platform/unicode.h"

namespace kr {

namespace {

// Table, index and storage engine names in this file are compared through this folding test, so
// two spellings that fold alike count as one name. The spare results' layout strings are the
// exception: they are compared exactly.
bool SameName(std::u16string_view a, std::u16string_view b) { return os::SameFolding(a, b); }

std::u16string Quoted(std::u16string_view aName) { return u"\"" + std::u16string(aName) + u"\""; }

// The thread's remaining time, for the cursors the proxy opens.
uint32_t RemainingTime() { return krThreadTimeLeft(); }

// Refuses a literal default whose variant type lies outside the column's family. Only the type is
// looked at, not the value: a string "12" for a krtInt32 column is refused, while a varDouble
// passes for the same column.
void CheckDefaultType(const TkrSqlFieldDefProxyRec& aDef) {
    const os::Variant& value = aDef.fdDefaultValue;
    bool fits = true;
    switch (aDef.fdType) {
        case krtBoolean:
            fits = value.Type() == os::varBoolean;
            break;
        case krtChar:
        case krtWideChar:
        case krtBlobMemo:
        case krtShortString:
        case krtNullString:
        case krtWideString:
            fits = value.Type() == os::varOleStr || value.Type() == os::varUString ||
                   value.Type() == os::varString;
            break;
        case krtByte:
        case krtWord16:
        case krtWord32:
        case krtInt8:
        case krtInt16:
        case krtInt32:
        case krtInt64:
        case krtAutoInc:
        case krtSingle:
        case krtDouble:
        case krtExtended:
        case krtCurrency:
        case krtBCD:
        case krtFmtBCD:
            switch (value.Type()) {
                case os::varShortInt:
                case os::varSmallint:
                case os::varInteger:
                case os::varInt64:
                case os::varByte:
                case os::varWord:
                case os::varLongWord:
                case os::varSingle:
                case os::varDouble:
                case os::varCurrency:
                    break;
                default:
                    fits = false;
            }
            break;
        case krtDate:
        case krtTime:
        case krtDateTime:
            fits = value.Type() == os::varDate;
            break;
        // Column types without a case above accept a default of whatever variant type.
        default:
            break;
    }
    if (!fits)
        throw EkrInternalSQLException(u"Type mismatch in DEFAULT expression for field " +
                                      Quoted(aDef.fdName));
}

// Adds one column definition to the dictionary's fields; aFull adds the required flag, the description,
// the default and the AutoInc settings of CREATE TABLE.
TkrFieldDescriptor& AddColumn(TkrDataDictionary& aDictionary, const TkrSqlFieldDefProxyRec& aDef, bool aFull,
                              bool aRequired) {
    // Without aFull the description is passed on empty, so a result table carries none even when
    // the definition has one.
    TkrFieldDescriptor& field = aDictionary.FieldsDescriptor().AddField(
        aDef.fdName, aFull ? std::u16string_view(aDef.fdDescription) : std::u16string_view(), aDef.fdType,
        aDef.fdUnits, aDef.fdDecimals, aRequired);
    if (aDef.fdLocaleDesc) field.AddLocaleDescriptor().Assign(*aDef.fdLocaleDesc);
    if (aDef.fdInternalField) field.SetNoClientAccess(true);
    // The locale and the client access flag above apply to both kinds of table. Defaults and
    // AutoInc settings stop here for result tables.
    if (!aFull) return field;
    // Only a literal has a value whose type can be compared now. An empty or null literal fits
    // every column type and skips the check.
    if (aDef.fdDefaultType == dtLiteral && !aDef.fdDefaultValue.IsEmptyOrNull()) CheckDefaultType(aDef);
    krSqlAddDefault(field, aDef.fdDefaultType, aDef.fdDefaultValue);
    // The start and step are handed over with the whole dictionary rather than the field, unlike
    // the other settings of a column.
    if (aDef.fdType == krtAutoInc) krSqlAddAutoInc(aDictionary, aDef.fdIncStart, aDef.fdIncStep);
    return field;
}

// Guards the key columns of CREATE TABLE, both those of the index list and those of foreign keys.
// The field number must already be valid, because it is used for the lookup before anything is
// tested.
void CheckOrderable(const TkrDataDictionary& aDictionary, int32_t aField) {
    const TkrFieldDescriptor& field = aDictionary.FieldsDescriptor().FieldDescriptor(aField);
    if (krIsBlobFieldType(field.Type()))
        throw EkrSqlTableProxyException(
            u"Columns of large object type are not allowed in contexts where ordering is required: " +
            field.Name() + u".");
}

}  // namespace

bool TkrSqlDatabaseProxy::TempTableExists(std::u16string_view aName) const {
    return std::any_of(sdpTempTables.begin(), sdpTempTables.end(),
                       [&](const TempTable& entry) { return SameName(entry.Name, aName); });
}

// Returns false when no temporary table has the name, which lets a caller go on to other kinds of
// table without handling an exception.
bool TkrSqlDatabaseProxy::DeleteTempTable(std::u16string_view aName) {
    const auto found = std::find_if(sdpTempTables.begin(), sdpTempTables.end(),
                                    [&](const TempTable& entry) { return SameName(entry.Name, aName); });
    if (found == sdpTempTables.end()) return false;
    // The pointer is copied out because erase invalidates the iterator. The entry leaves the list
    // before Free, so a call to ForgetTemporaryCursor during Free finds nothing to remove and the
    // list never names a freed cursor.
    TkrSqlAbstractCursor* cursor = found->Cursor;
    sdpTempTables.erase(found);
    cursor->Free();
    return true;
}

// Drops the entry by cursor identity, not by name, and does not free the cursor: it is for a
// cursor that is going away by other means. An unlisted cursor changes nothing.
void TkrSqlDatabaseProxy::ForgetTemporaryCursor(TkrSqlAbstractCursor* aCursor) noexcept {
    if (sdpDestroyPrepared) return;
    std::erase_if(sdpTempTables, [&](const TempTable& entry) { return entry.Cursor == aCursor; });
}

void TkrSqlDatabaseProxy::ClearTempTables() noexcept {
    // The entries move to a local list first. If freeing a cursor leads back into
    // ForgetTemporaryCursor, that call edits the emptied member and not the vector being walked
    // here.
    std::vector<TempTable> tables = std::move(sdpTempTables);
    sdpTempTables.clear();
    for (TempTable& entry : tables) {
        // The try sits inside the loop so that one failing cursor does not keep the rest from
        // being freed. An exception leaving this noexcept method would end the process.
        try {
            entry.Cursor->Free();
        } catch (...) {
            // A cursor that cannot be freed now is freed with its database.
        }
    }
}

// The proxy works on a duplicate of the listed cursor, so closing the proxy leaves the table
// itself in the list for the next statement. An unknown name gives null, not an exception.
std::unique_ptr<TkrSqlTableProxy> TkrSqlDatabaseProxy::OpenTemporaryTable(void* aOwner,
                                                                          std::u16string_view aName) {
    const auto found = std::find_if(sdpTempTables.begin(), sdpTempTables.end(),
                                    [&](const TempTable& entry) { return SameName(entry.Name, aName); });
    if (found == sdpTempTables.end()) return nullptr;
    TkrSqlAbstractCursor* source = found->Cursor;
    TkrAbstractCursor* duplicate = nullptr;
    // A failed duplication is tried a second time, and only two failures in a row raise the error.
    // The && skips the second call when the first one succeeds.
    if (source->sbcDuplicate(source->sacGetOpenMode(), duplicate, false) != 0 &&
        source->sbcDuplicate(source->sacGetOpenMode(), duplicate, false) != 0)
        throw EkrInternalSQLException(u"Can't open temporary table " + Quoted(aName));
    auto* cursor = dynamic_cast<TkrSqlAbstractCursor*>(duplicate);
    if (cursor == nullptr) {
        // A duplicate of the wrong class has no proxy to own it, so it is freed before the
        // assertion. The assertion must not return, since the lines below would wrap a null
        // cursor.
        duplicate->Free();
        krAssertionFailure(u"krSqlDatabaseProxy", __LINE__);
    }
    auto proxy = std::make_unique<TkrSqlTableProxy>(aOwner, this, cursor, aName, u"", somWriteShared, false);
    proxy->SetIsTemp(true);
    return proxy;
}

// Takes one of three ways: another database by alias, a temporary table from the list, or a cursor
// on a stored table. A null result is possible even with aFail set, because a temporary name that
// is not listed gives null whatever aFail says. For temporary tables aOpenMode and aKey have no
// effect either: OpenTemporaryTable opens them as somWriteShared.
std::unique_ptr<TkrSqlTableProxy> TkrSqlDatabaseProxy::TableByName(
    void* aOwner, std::u16string_view aDatabaseAlias, std::u16string_view aName, std::u16string_view aAlias,
    TkrSqlOpenmode aOpenMode, bool aFail, std::u16string_view aKey) {
    // The alias is passed on as empty, so the other proxy treats the name as its own and the
    // forwarding ends after one step.
    if (!aDatabaseAlias.empty())
        return GetDatabase(aDatabaseAlias).TableByName(aOwner, u"", aName, aAlias, aOpenMode, aFail, aKey);
    if (aName.empty()) krAssertionFailure(u"krSqlDatabaseProxy", __LINE__);
    if (krTableNameIsTempStatement(aName)) {
        // Has to run before the list is searched, as the lookup below is what returns the table.
        // CreateTable and BuildTableLike refuse reserved names, so a user's table cannot take the
        // place of a meta table.
        if (IsReservedMetaTableName(aName)) OpenMetaTable(aName);
        std::unique_ptr<TkrSqlTableProxy> proxy = OpenTemporaryTable(aOwner, aName);
        // OpenTemporaryTable knows no alias and builds the proxy with an empty one.
        if (proxy) proxy->SetAlias(aAlias);
        return proxy;
    }
    // The SQL mode splits into two settings: somReadOnly gives omReadOnly with smShared,
    // somWriteShared gives omReadWrite with smShared, and somWriteExclusive gives omReadWrite with
    // smExclusive.
    TkrOpenMode openMode = aOpenMode == somReadOnly ? omReadOnly : omReadWrite;
    TkrShareMode shareMode = aOpenMode == somWriteExclusive ? smExclusive : smShared;
    TkrAbstractCursor* opened = nullptr;
    const uint32_t code =
        sdpDatabase->CursorOpen(opened, aName, aKey, openMode, shareMode, RemainingTime(), true);
    if (code != 0) {
        // Without aFail every error code ends as null, not just that of a missing table. A caller
        // that must tell the causes apart has to pass aFail and read the code from the exception,
        // as AnyOtherTable does.
        if (!aFail) return nullptr;
        throw EkrSqlDatabaseProxyException(code, u"Unable to open cursor on table " + Quoted(aName) +
                                                     u". Reason: " + std::u16string(krcOrgMessageMarker()));
    }
    auto* cursor = dynamic_cast<TkrSqlAbstractCursor*>(opened);
    if (cursor == nullptr) {
        opened->Free();
        krAssertionFailure(u"krSqlDatabaseProxy", __LINE__);
    }
    return std::make_unique<TkrSqlTableProxy>(aOwner, this, cursor, aName, aAlias, aOpenMode, false);
}

// The table is first described completely in a dictionary held in memory, then built by
// BuildTable, and last entered in the master tables by AddMasterReferences. A refusal while the
// dictionary is being filled therefore leaves no table to remove. The index list, the foreign keys
// and the checks refer to columns by their position in aFieldDef.
void TkrSqlDatabaseProxy::CreateTable(
    void* aOwner, std::u16string_view aTableName, const TkrSqlFieldDefList& aFieldDef,
    const std::vector<int32_t>& aIndexes, const TkrSqlTableCreateOptions& aOptions,
    const std::vector<const TkrSqlForeignKeyConstraint*>& ForeignKeyConstraints,
    const std::vector<TkrSqlCheckConstraintDef>& CheckConstraints,
    const std::vector<std::u16string>& ConstraintNames) {
    if (aTableName.empty()) throw EkrInternalSQLException(DBIERR_INVALIDTABLENAME);
    // The scope alone can make a table temporary, even when its name does not have the form of a
    // temporary name.
    const bool isTemp = krTableNameIsTempStatement(aTableName) || aOptions.aTableScope == tsTempUnnamed;
    // Refusals that need no dictionary come first.
    if (isTemp) {
        if (TempTableExists(aTableName))
            throw EkrSqlProxyException(u"Temporary table " + Quoted(aTableName) + u" already exists");
        if (IsReservedMetaTableName(aTableName))
            throw EkrSqlProxyException(Quoted(aTableName) + u" is a reserved table name");
    }
    auto dictionary = std::make_unique<TkrDataDictionary>();
    TkrFileDescriptor& mainFile = dictionary->FilesDescriptor().FileDescriptor(0);
    mainFile.SetBlockSizeBytes(aOptions.aBlockSize);
    mainFile.SetInitialSize(aOptions.aInitialSize);
    mainFile.SetGrowSize(aOptions.aGrowSize);
    mainFile.SetDesc(aOptions.aDescription);
    // This is the one storage engine name that changes the dictionary here. Under other names the
    // dictionary keeps the record format it was created with.
    if (SameName(aOptions.aStorageEngine, u"Variable")) {
        auto& record = static_cast<TkrHeapRecordDescriptor&>(
            dictionary->AddRecordDescriptor(&TkrHeapRecordDescriptor::ClassInfo));
        record.SetRecordEngine(u"Variable");
        record.AddRecordCompressionDescriptor();
    }
    dictionary->SetEncryptionEngine(aOptions.aEncryptionEngine);
    const uint32_t locale = aOptions.aDefaultLocale;
    // A table gets its own locale descriptor only if some option departs from the defaults. Locale
    // 0 and krLocaleSystemDefault both count as no choice.
    if ((locale != 0 && locale != krLocaleSystemDefault) || aOptions.aDefaultCodepage != 0 ||
        aOptions.aIgnoreKanaType || aOptions.AIgnoreNonSpace || aOptions.AIgnoreSymbols ||
        aOptions.AIgnoreWidth || aOptions.AUseStringSort) {
        // The two default values are exempt because another option may have led here: locale 0
        // with a valid code page is accepted and stored as given.
        if (locale != 0 && locale != krLocaleSystemDefault && !os::IsValidLocale(locale))
            throw EkrInternalSQLException(u"Invalid locale id:" + os::IntToStr(locale));
        if (aOptions.aDefaultCodepage != 0 && !os::IsValidCodePage(aOptions.aDefaultCodepage))
            throw EkrInternalSQLException(u"Invalid code page id:" + os::IntToStr(aOptions.aDefaultCodepage));
        TkrLocaleDescriptor& descriptor = dictionary->AddLocaleDescriptor();
        descriptor.SetLocale(locale);
        descriptor.SetOverrideStorageCodepage(aOptions.aDefaultCodepage);
        descriptor.SetIgnoreKanaType(aOptions.aIgnoreKanaType);
        descriptor.SetIgnoreNonSpace(aOptions.AIgnoreNonSpace);
        descriptor.SetIgnoreSymbols(aOptions.AIgnoreSymbols);
        descriptor.SetIgnoreWidth(aOptions.AIgnoreWidth);
        descriptor.SetUseStringSort(aOptions.AUseStringSort);
    }
    // Columns are added in list order, so a field's number in the dictionary equals its position
    // in aFieldDef. The range check of the index list below and the foreign key columns depend on
    // this.
    for (int32_t i = 0; i < aFieldDef.Count(); ++i) {
        const TkrSqlFieldDefProxyRec& def = aFieldDef.GetField(i);
        AddColumn(*dictionary, def, true, def.fdRequired);
    }
    TkrMainIndicesDescriptor& indices = dictionary->EnsureIndicesDescriptor();
    // Stays -1 unless a primary key follows. IndexNameFromColumnList looks for the default index
    // when a foreign key names no columns, so the primary key has to be recorded as the default.
    indices.SetDefaultIndex(-1);
    // Each sort of index has its own counter, so one primary key and two unique keys become
    // $SQL$PRIMARYKEY$INDEX#0, $SQL$UNIQUE$INDEX#0 and $SQL$UNIQUE$INDEX#1.
    int32_t primaryCount = 0, uniqueCount = 0, plainCount = 0;
    // The list holds one group per index: kind, primary flag, position in ConstraintNames, then
    // pairs of field and descending flag, then -1. For example 2, 1, -1, 0, 0, 1, 1, -1 is a
    // primary key of kind idNull without a given name, on field 0 ascending and field 1
    // descending.
    for (size_t at = 0; at < aIndexes.size();) {
        if (at + 3 > aIndexes.size()) throw EkrInternalSQLException(u"Invalid index list");
        const int32_t kind = aIndexes[at++];
        const bool primary = aIndexes[at++] != 0;
        const int32_t nameAt = aIndexes[at++];
        // Kind 0 becomes idNone, 1 becomes idAll and everything else idNull. The choice matters
        // later: a foreign key with listed columns accepts idNone or idNull on the master, but one
        // without listed columns accepts idNull alone.
        const TkrIndexDups dups = kind == 0 ? idNone : kind == 1 ? idAll : idNull;
        std::u16string name;
        if (primary)
            name = u"$SQL$PRIMARYKEY$INDEX#" + os::IntToStr(primaryCount++);
        else if (dups == idAll)
            name = u"$SQL$INDEX#" + os::IntToStr(plainCount++);
        else
            name = u"$SQL$UNIQUE$INDEX#" + os::IntToStr(uniqueCount++);
        // A position outside ConstraintNames, such as -1, means that the statement gave no name.
        std::u16string constraint = nameAt >= 0 && static_cast<size_t>(nameAt) < ConstraintNames.size()
                                        ? ConstraintNames[nameAt]
                                        : u"";
        // Unnamed primary and unique keys take the index name as constraint name. A plain index
        // enforces nothing and keeps an empty one.
        if (constraint.empty() && dups != idAll) constraint = name;
        TkrIndexDescriptor& index = indices.AddIndex(name, 0, dups, u"SQL generated key");
        index.SetConstraintName(constraint);
        if (primary) indices.SetDefaultIndex(index.Number());
        auto& key = static_cast<TkrCompKeyDescriptor&>(index.KeyDescriptor());
        // The end mark is looked for only where a field number is due. In the flag position -1 is
        // simply nonzero and reads as descending.
        while (at < aIndexes.size() && aIndexes[at] != -1) {
            // A field number without its flag would make the second read below run past the end of
            // the vector.
            if (at + 2 > aIndexes.size()) throw EkrInternalSQLException(u"Invalid index list");
            const int32_t field = aIndexes[at++];
            const bool descending = aIndexes[at++] != 0;
            // Must come before CheckOrderable, which looks the field up by this number.
            if (field < 0 || field >= aFieldDef.Count()) throw EkrInternalSQLException(u"Invalid index list");
            CheckOrderable(*dictionary, field);
            TkrKeyFieldDescriptor& keyField = key.Add(field);
            keyField.SetAscend(!descending);
            keyField.SetNullBehaviour(nbTop);
        }
        ++at;  // the -1 that ends the group
    }
    for (size_t i = 0; i < CheckConstraints.size(); ++i) {
        const TkrSqlCheckConstraintDef& check = CheckConstraints[i];
        // The number is the position among all checks, not among the unnamed ones: a named check
        // followed by an unnamed one gives the second the name $SQL$DEFAULTCHECK1.
        const std::u16string name =
            check.Name.empty() ? u"$SQL$DEFAULTCHECK" + os::IntToStr(static_cast<int64_t>(i)) : check.Name;
        // Requested inside the loop so that a table without checks gets no validations descriptor.
        auto& validations =
            static_cast<TkrFieldsValidationsDescriptor&>(dictionary->FieldsDescriptor().EnsureValidations());
        auto& validation = static_cast<TkrSqlCheckValidationDescriptor&>(
            validations.AddValidation(name, &TkrSqlCheckValidationDescriptor::ClassInfo));
        validation.SetConstraint(check.Condition);
        // The condition's own text goes into the message, so a failed check on a > 0 reports CHECK
        // CONSTRAINT "a > 0" failed.
        validation.SetErrorMessage(u"CHECK CONSTRAINT \"" + check.Condition + u"\" failed");
    }
    // Foreign keys: the new table's references and detail indexes, in the dictionary before it is built.
    std::vector<std::u16string> detailIndexes;
    for (size_t i = 0; i < ForeignKeyConstraints.size(); ++i) {
        const TkrSqlForeignKeyConstraint& fk = *ForeignKeyConstraints[i];
        std::vector<int32_t> columns;
        for (int32_t c = 0; c < fk.ColumnCount(); ++c) columns.push_back(fk.GetColumn(c));
        // FIndexName is used as it stands, so the master's index must have been settled before
        // CreateTable is called.
        krSqlAddTargetRequired(
            krSqlAddReference(*dictionary, aTableName, fk.FTableName, fk.FIndexName, columns));
    }
    for (size_t i = 0; i < ForeignKeyConstraints.size(); ++i) {
        const TkrSqlForeignKeyConstraint& fk = *ForeignKeyConstraints[i];
        // The position keeps two foreign keys to the same master apart. The first one to a table
        // named Orders gets $SQL$FOREIGNKEY$DETAIL$INDEX#0$Orders.
        const std::u16string name =
            u"$SQL$FOREIGNKEY$DETAIL$INDEX#" + os::IntToStr(static_cast<int64_t>(i)) + u"$" + fk.FTableName;
        // Duplicates are allowed because many detail rows may refer to the same master row.
        TkrIndexDescriptor& index = indices.AddIndex(name, 0, idAll, u"SQL generated key");
        index.SetConstraintName(fk.FName.empty() ? name : fk.FName);
        auto& key = static_cast<TkrCompKeyDescriptor&>(index.KeyDescriptor());
        for (int32_t c = 0; c < fk.ColumnCount(); ++c) {
            CheckOrderable(*dictionary, fk.GetColumn(c));
            key.Add(fk.GetColumn(c));
        }
        // Kept in step with ForeignKeyConstraints: AddMasterReferences uses one subscript for both
        // lists.
        detailIndexes.push_back(name);
    }
    // The step that can fail on its own runs first: the new table is built before any master table is
    // touched, and a master that refuses its side takes the new table and the other masters' sides back.
    BuildTable(aTableName, *dictionary, isTemp, aOptions);
    AddMasterReferences(aOwner, aTableName, *dictionary, ForeignKeyConstraints, detailIndexes);
}

// Enters the new table in each master it refers to, or in none. The new table must already exist,
// and on a failure it is deleted here, so CreateTable needs no cleanup of its own.
void TkrSqlDatabaseProxy::AddMasterReferences(
    void* aOwner, std::u16string_view aTableName, const TkrDataDictionary& aDictionary,
    const std::vector<const TkrSqlForeignKeyConstraint*>& aConstraints,
    const std::vector<std::u16string>& aDetailIndexes) {
    // Counts the masters that are finished and is declared outside the try so that the handler can
    // read it. If the third of three masters refuses, done is 2 and the handler takes back entries
    // 0 and 1.
    size_t done = 0;
    try {
        for (; done < aConstraints.size(); ++done) {
            const TkrSqlForeignKeyConstraint& fk = *aConstraints[done];
            const bool hasMasterFields = !fk.ForeignColumns().empty();
            std::vector<std::u16string> names = fk.ForeignColumns();
            // With no master columns in the constraint, the names of the new table's own columns
            // are passed instead, and hasMasterFields tells the master which of the two it
            // receives.
            if (!hasMasterFields)
                for (int32_t c = 0; c < fk.ColumnCount(); ++c)
                    names.push_back(aDictionary.FieldsDescriptor().FieldDescriptor(fk.GetColumn(c)).Name());
            // The proxy lives for one turn of the loop. Two constraints on the same master would
            // otherwise collide, the second exclusive open meeting the first.
            std::unique_ptr<TkrSqlTableProxy> master =
                TableByName(aOwner, u"", fk.FTableName, u"", somWriteExclusive, false, u"");
            if (!master)
                throw EkrInternalSQLException(u"Table " + Quoted(fk.FTableName) + u" could not be opened");
            master->AddMasterConstraint(aTableName, aDetailIndexes[done], names, hasMasterFields,
                                        fk.FUpdateAction, fk.FDeleteAction);
        }
    } catch (...) {
        for (size_t j = 0; j < done; ++j) {
            // Each master is undone under its own try, so one that fails neither stops the others
            // nor replaces the original error.
            try {
                if (std::unique_ptr<TkrSqlTableProxy> master = TableByName(
                        aOwner, u"", aConstraints[j]->FTableName, u"", somWriteExclusive, false, u""))
                    master->RemoveConstraint(aTableName, aDetailIndexes[j], u"");
            } catch (...) {
                // The first refusal is the error to report.
            }
        }
        DeleteTableEx(aTableName);
        // The inner handlers have ended by now, so this passes on the exception that stopped the
        // loop, with its own type and error code.
        throw;
    }
}

// Does not look for an existing temporary table of the name. Both callers do so first, since a
// second entry would be hidden behind the first in every lookup by name.
void TkrSqlDatabaseProxy::BuildTable(std::u16string_view aTableName, TkrDataDictionary& aDictionary,
                                     bool aIsTemp, const TkrSqlTableCreateOptions& aOptions) {
    if (aIsTemp) {
        TkrSqlAbstractCursor* cursor = sdpDatabase->sadCreateResultSet(&aDictionary, RemainingTime());
        // A temporary table exists only as this cursor. The list holds it until DeleteTempTable or
        // ClearTempTables frees it.
        sdpTempTables.push_back(TempTable{std::u16string(aTableName), cursor});
        return;
    }
    const uint32_t code = sdpDatabase->TableBuild(false, aTableName, aOptions.aTableKey, &aDictionary,
                                                  aOptions.aTableScope, true);
    if (code != 0)
        throw EkrSqlDatabaseProxyException(code, std::u16string(krcOrgMessageMarker()) + u" (Tablename: " +
                                                     std::u16string(aTableName) + u")");
}

// Builds from a finished dictionary. Here the name alone decides whether the table is temporary,
// and a stored one is built as tsPersistent without a key.
void TkrSqlDatabaseProxy::BuildTableLike(std::u16string_view aName, TkrDataDictionary& aDictionary) {
    if (aName.empty()) throw EkrInternalSQLException(DBIERR_INVALIDTABLENAME);
    const bool isTemp = krTableNameIsTempStatement(aName);
    if (isTemp) {
        if (TempTableExists(aName))
            throw EkrSqlProxyException(u"Temporary table " + Quoted(aName) + u" already exists");
        if (IsReservedMetaTableName(aName))
            throw EkrSqlProxyException(Quoted(aName) + u" is a reserved table name");
        // Empty options are enough, because BuildTable does not read them for a temporary table.
        BuildTable(aName, aDictionary, true, {});
        return;
    }
    // TableBuild never overwrites: a stored table of that name is refused with its code.
    const uint32_t code = sdpDatabase->TableBuild(false, aName, u"", &aDictionary, tsPersistent, false);
    if (code != 0)
        throw EkrSqlDatabaseProxyException(
            code, std::u16string(krcOrgMessageMarker()) + u" (Tablename: " + std::u16string(aName) + u")");
}

// Finds the master's index that a foreign key can rest on. TableName is the master and
// RefTableName the referring table. With columns in ColumnList it looks for a unique index on
// exactly these; with an empty list it takes the primary key and fills ColumnList with its columns
// for the caller. It throws when nothing fits and never returns an empty result for that.
std::u16string TkrSqlDatabaseProxy::IndexNameFromColumnList(
    std::u16string_view TableName, std::u16string_view RefTableName, std::vector<std::u16string>& ColumnList,
    int32_t aColumnCount, TkrSqlTableProxy* aRefTable, const TkrSqlForeignKeyConstraint& FC,
    const std::vector<std::u16string>& SrcCols, std::u16string_view Position) {
    std::unique_ptr<TkrSqlTableProxy> opened;
    TkrSqlTableProxy* table = aRefTable;
    // A table that refers to itself is already at hand as aRefTable, which must not be null in
    // that case. Other masters are opened exclusively, and opened closes them when the method
    // ends.
    if (!SameName(TableName, RefTableName)) {
        opened = TableByName(nullptr, u"", TableName, u"", somWriteExclusive, false, u"");
        table = opened.get();
    }
    if (table == nullptr)
        throw EkrInternalSQLException(u"Table " + Quoted(TableName) + u" could not be opened" +
                                      std::u16string(Position));
    // May be null for a table without indexes. Both loops below then do not run, and the call ends
    // in the matching error.
    const TkrMainIndicesDescriptor* indices = table->Cursor()->acGetTableDescriptor()->IndicesDescriptor();
    const TkrFieldsDescriptor& fields = table->FieldsDescriptor();
    const auto keyOf = [](const TkrIndexDescriptor& aIndex) {
        return dynamic_cast<const TkrCompKeyDescriptor*>(&aIndex.KeyDescriptor());
    };
    if (!ColumnList.empty()) {
        std::vector<int32_t> numbers;
        for (const std::u16string& column : ColumnList) {
            const int32_t number = fields.GetFieldFromName(column);
            if (number < 0)
                throw EkrInternalSQLException(u"Error: Table " + Quoted(TableName) +
                                              u" does not contain a column named " + Quoted(column));
            numbers.push_back(number);
        }
        for (int32_t i = 0; indices != nullptr && i < indices->IndexCount(); ++i) {
            const TkrIndexDescriptor& index = indices->IndexDescriptor(i);
            const TkrCompKeyDescriptor* key = keyOf(index);
            // A filtered index covers only part of the rows, so its uniqueness says nothing about
            // the others. Indexes that allow duplicates or have a different number of columns are
            // passed over as well.
            if ((index.Dups() != idNone && index.Dups() != idNull) || key == nullptr ||
                key->Filter() != nullptr || key->KeyFieldCount() != static_cast<int32_t>(numbers.size()))
                continue;
            bool match = true;
            // Columns must agree in order too: an index on (a, b) does not match the list b, a.
            // Types are compared as far as the constraint has columns, and an index with an
            // incompatible type is skipped in favour of a later one.
            for (int32_t k = 0; k < key->KeyFieldCount() && match; ++k)
                match =
                    key->KeyFields(k).FieldNumber() == numbers[static_cast<size_t>(k)] &&
                    (k >= FC.ColumnCount() ||
                     krFieldTypesCompatible(fields.FieldDescriptor(numbers[static_cast<size_t>(k)]).Type(),
                                            FC.GetColumnType(k)));
            if (match) return index.Name();
        }
        std::u16string columns;
        for (const std::u16string& column : SrcCols) columns += (columns.empty() ? u"" : u", ") + column;
        throw EkrInternalSQLException(
            u"Table " + Quoted(TableName) +
            u" does not have a unique key, which matches the constraint column list. "
            u"Referring table:" +
            std::u16string(RefTableName) + u". Column(s):" + columns + u". Constraint name:" + FC.FName);
    }
    // Without listed columns the reference means the primary key, which CreateTable records as the
    // default index.
    const std::u16string defaultName = table->DefaultIndex();
    for (int32_t i = 0; indices != nullptr && i < indices->IndexCount(); ++i) {
        const TkrIndexDescriptor& index = indices->IndexDescriptor(i);
        const TkrCompKeyDescriptor* key = keyOf(index);
        if (index.Dups() != idNull || key == nullptr || key->Filter() != nullptr ||
            !SameName(index.Name(), defaultName) || key->KeyFieldCount() != aColumnCount)
            continue;
        ColumnList.clear();
        for (int32_t k = 0; k < key->KeyFieldCount(); ++k) {
            const TkrFieldDescriptor& field = fields.FieldDescriptor(key->KeyFields(k).FieldNumber());
            // A mismatch throws here instead of moving on, because only the default index can
            // qualify and a later one could not replace it. ColumnList may then be partly filled.
            if (k < FC.ColumnCount() && !krFieldTypesCompatible(field.Type(), FC.GetColumnType(k)))
                throw EkrInternalSQLException(
                    u"Type mismatch on foreign reference key. Column:" + Quoted(field.Name()) +
                    u" (Column type: " + std::u16string(krFieldTypeSqlNames[field.Type()].Primary) +
                    u" - referring type: " +
                    std::u16string(krFieldTypeSqlNames[FC.GetColumnType(k)].Primary) + u")");
            ColumnList.push_back(field.Name());
        }
        return index.Name();
    }
    throw EkrInternalSQLException(
        u"Error: Table " + std::u16string(TableName) +
        u" does not have a primary key, which matches the requested implicit foreign key "
        u"reference. Referring table:" +
        std::u16string(RefTableName) + u". Constraint name:" + FC.FName);
}

std::unique_ptr<TkrSqlTableProxy> TkrSqlDatabaseProxy::CreateTemporaryTableWithoutIndex(
    void* aOwner, const TkrSqlFieldDefList& FieldDef) {
    // The -1 is what tells the other method to leave out the index. A count of 0 would still
    // create one, without key columns.
    return CreateTemporaryTableWithIndex(aOwner, FieldDef, -1, {}, u"");
}

std::unique_ptr<TkrSqlTableProxy> TkrSqlDatabaseProxy::CreateTemporaryTableWithIndex(
    void* aOwner, const TkrSqlFieldDefList& FieldDef, int32_t IndexFields,
    const std::vector<int32_t>& IndexColumns, std::u16string_view IndexName) {
    const bool withIndex = IndexFields >= 0;
    // Described straight into the new table's own dictionary: copying a description made here first cost
    // a stream written and read back for every result table.
    const auto describe = [&](TkrDataDictionary& aDictionary) {
        for (int32_t i = 0; i < FieldDef.Count(); ++i) {
            const TkrSqlFieldDefProxyRec& def = FieldDef.GetField(i);
            // The required flag is kept only for tables with an index. Without one, every column
            // of the result accepts null.
            AddColumn(aDictionary, def, false, withIndex && def.fdRequired);
        }
        if (withIndex) {
            TkrIndexDescriptor& index =
                aDictionary.EnsureIndicesDescriptor().AddIndex(IndexName, 0, idAll, u"");
            auto& key = static_cast<TkrCompKeyDescriptor&>(index.KeyDescriptor());
            // The at call throws std::out_of_range when IndexFields exceeds the number of entries
            // in IndexColumns, instead of reading past the end.
            for (int32_t i = 0; i < IndexFields; ++i) key.Add(IndexColumns.at(static_cast<size_t>(i)));
        }
    };
    // A table without an index starts from a dictionary without one.
    TkrSqlAbstractCursor* cursor = sdpDatabase->sadCreateResultSet(describe, RemainingTime(), withIndex);
    // The table has no name and is not entered in sdpTempTables, so TableByName cannot find it and
    // it is reached only through this proxy.
    auto proxy = std::make_unique<TkrSqlTableProxy>(aOwner, this, cursor, u"", u"", somWriteShared, false);
    proxy->SetIsTemp(true);
    return proxy;
}

// Takes ownership in every case. If storing the table fails, the parameter still holds it and
// closes it on return.
void TkrSqlDatabaseProxy::KeepSpareResult(std::u16string_view aLayout,
                                          std::unique_ptr<TkrSqlTableProxy> aTable) noexcept {
    try {
        // The oldest entry is at the front and makes room for the new one, so the list does not
        // grow past kSpareResults.
        if (sdpSpareResults.size() >= kSpareResults) sdpSpareResults.erase(sdpSpareResults.begin());
        sdpSpareResults.push_back(SpareResult{std::u16string(aLayout), std::move(aTable)});
    } catch (...) {
        // Out of memory: the table goes now instead of serving the next result.
    }
}

// Hands out the oldest spare with exactly this layout and removes it from the list, so no two
// results share a table. Null means that the caller has to create one.
std::unique_ptr<TkrSqlTableProxy> TkrSqlDatabaseProxy::TakeSpareResult(std::u16string_view aLayout) {
    const auto found = std::find_if(sdpSpareResults.begin(), sdpSpareResults.end(),
                                    [&](const SpareResult& aSpare) { return aSpare.Layout == aLayout; });
    if (found == sdpSpareResults.end()) return nullptr;
    std::unique_ptr<TkrSqlTableProxy> table = std::move(found->Table);
    sdpSpareResults.erase(found);
    // The cursor still carries the time limit of the statement that first used it, so it is given
    // what the current one has left. It may have died while it was kept, hence the test.
    if (table->CursorAlive()) table->Cursor()->atoSetTimeout(RemainingTime());
    return table;
}

void TkrSqlDatabaseProxy::DropSpareResults() noexcept {
    // Moved out first, as in ClearTempTables, so that closing the proxies does not work on the
    // member list.
    std::vector<SpareResult> spares = std::move(sdpSpareResults);
    sdpSpareResults.clear();
    // Each proxy closes its own cursor and logs what fails.
    spares.clear();
}

// Both branches end in a task that is run to its end here, so the index is rebuilt when the method
// returns. A temporary table has its task made directly on the listed cursor, and a stored one
// gets it from the database.
void TkrSqlDatabaseProxy::RebuildIndex(std::u16string_view aTableName, std::u16string_view aIndexName) {
    TkrAbstractTaskInfo* task = nullptr;
    uint32_t code = 0;
    if (krTableNameIsTempStatement(aTableName)) {
        const auto found =
            std::find_if(sdpTempTables.begin(), sdpTempTables.end(),
                         [&](const TempTable& entry) { return SameName(entry.Name, aTableName); });
        if (found == sdpTempTables.end())
            throw EkrInternalSQLException(u"Can't open temporary table " + Quoted(aTableName));
        auto* cursor = dynamic_cast<TkrServerTableCursor*>(found->Cursor);
        if (cursor == nullptr) krAssertionFailure(u"krSqlDatabaseProxy", __LINE__);
        const TkrMainIndicesDescriptor* indices = cursor->acGetTableDescriptor()->IndicesDescriptor();
        const int32_t id = indices != nullptr ? indices->GetIndexFromName(aIndexName) : -1;
        // A name that is not found and a table without indexes give the same error.
        if (indices == nullptr || id < 0 || id >= indices->IndexCount())
            throw EkrSqlTableProxyException(DBIERR_NOSUCHINDEX);
        task = krNewServerObject<TkrBaseServerRebuildIndexTaskInfo>(cursor, id);
    } else {
        code = sdpDatabase->sdTableRebuildIndex(aTableName, u"", aIndexName, 0, task);
    }
    // A call that succeeds without handing back a task leaves nothing to wait for.
    if (code == 0 && task != nullptr) {
        try {
            code = TkrSqlTableProxy::RunTaskToEnd(*task);
        } catch (...) {
            // The task is closed on this path as well as on the normal one. An error code is
            // thrown only after the close, further below.
            task->Close();
            throw;
        }
        task->Close();
    }
    if (code != 0) throw EkrSqlTableProxyException(code);
}

namespace {

// Asks every other stored table of the database in list order ("$SQL$" tables and aTableName passed
// over, one that vanished since the listing skipped) whether it refers; the first that does names
// itself.
template <class Refers>
bool AnyOtherTable(TkrSqlDatabaseProxy& aProxy, TkrSqlAbstractDatabase& aDatabase,
                   std::u16string_view aTableName, std::u16string& RefTableName, Refers&& aRefers) {
    os::StringList tables;
    if (const uint32_t code = aDatabase.TableGetList(tables)) throw EkrSqlDatabaseProxyException(code);
    for (int i = 0; i < tables.Count(); ++i) {
        const std::u16string& name = tables[i];
        // The marker is searched for anywhere in the name, not just at its start. Skipping
        // aTableName means that a table referring only to itself is not reported.
        if (name.find(u"$SQL$") != std::u16string::npos || os::SameFolding(name, aTableName)) continue;
        std::unique_ptr<TkrSqlTableProxy> table;
        try {
            // Opened with aFail so that the exception carries the code. A null result would not
            // tell a table dropped since the listing from one that could not be opened, and the
            // second must stop the search rather than count as not referring.
            table = aProxy.TableByName(nullptr, u"", name, u"", somReadOnly, true, u"");
        } catch (const EkrBaseException& e) {
            if (e.GetErrorCode() == DBIERR_NOSUCHTABLE) continue;
            throw;
        }
        if (table != nullptr && aRefers(*table)) {
            // Written only on success. When false is returned, the caller's string is unchanged.
            RefTableName = name;
            return true;
        }
    }
    return false;
}

}  // namespace

bool TkrSqlDatabaseProxy::AnyTableRefersTo(std::u16string_view aTableName, std::u16string& RefTableName) {
    return AnyOtherTable(*this, *sdpDatabase, aTableName, RefTableName,
                         [&](TkrSqlTableProxy& aTable) { return aTable.RefersTo(aTableName); });
}

// Narrows the question to one column, so a table that refers to aTableName through other columns
// only is not reported.
bool TkrSqlDatabaseProxy::AnyTableRefersTo(std::u16string_view aTableName, std::u16string_view aColumnName,
                                           std::u16string& RefTableName) {
    return AnyOtherTable(*this, *sdpDatabase, aTableName, RefTableName,
                         [&](TkrSqlTableProxy& aTable) { return aTable.RefersTo(aTableName, aColumnName); });
}

// A condition alone is not a statement, so it is wrapped in a query before it is compiled: a > 0
// becomes SELECT * FROM x WHERE a > 0; with x as a mere placeholder. The caller's string is
// replaced by the wrapped text, so passing the same string a second time would wrap it twice.
std::unique_ptr<TkrSqlCompiledText> ParseCheckCondition(std::u16string& aText) {
    aText = u"SELECT * FROM x WHERE " + aText + u";";
    return krCompileSql(aText);
}

}  // namespace kr
