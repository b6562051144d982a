// The table proxy's ALTER helpers: every structural change edits a copy of the table's dictionary and has
// the server restructure the table into it, and the reference queries that DROP and ALTER ask first.
#include <algorithm>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/default_descriptors.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/file_descriptor.h"
#include "engine/dictionary/indices_descriptors.h"
#include "engine/dictionary/key_descriptors.h"
#include "engine/dictionary/locale_descriptor.h"
#include "engine/dictionary/mapper_descriptors.h"
#include "engine/dictionary/ref_integrity_descriptors.h"
#include "engine/dictionary/table_descriptors.h"
#include "engine/dictionary/validation_descriptors.h"
#include "engine/foundation/assertions.h"
#include "engine/foundation/secure_wipe.h"
#include "engine/server/server_base_cursor.h"
#include "engine/server/sql_engine_classes.h"
#include "engine/sql/proxy/sql_dictionary_edits.h"
#include "engine/sql/proxy/sql_field_proxy.h"
#include "engine/sql/proxy/sql_table_proxy.h"
#include "engine/sql/tree/sql_node.h"
#include "platform/unicode.h"

namespace kr {

namespace {

bool SameName(std::u16string_view a, std::u16string_view b) { return os::SameFolding(a, b); }

std::u16string Quoted(std::u16string_view aName) { return u"\"" + std::u16string(aName) + u"\""; }

// The field of that name in the dictionary copy; an unknown name raises before anything is touched.
TkrFieldDescriptor& ColumnOf(TkrDataDictionary& aDictionary, std::u16string_view aName) {
    // The lookup ignores case, as the rename test shows by finding column b under "B", and answers
    // an unknown name with a negative number.
    const int32_t number = aDictionary.FieldsDescriptor().GetFieldFromName(aName);
    if (number < 0)
        throw EkrInternalSQLException(u"Column " + std::u16string(aName) + u" not found in table");
    // The reference points into the copy and lasts only as long as the field does: once
    // ReplaceField or RemoveField has taken the field out, it must not be read again.
    return aDictionary.FieldsDescriptor().FieldDescriptor(number);
}

// Pairs the columns of both tables by name as they stand at the call, so whether a helper calls
// this before or after it edits the copy decides what the map contains. aAction goes with the
// whole mapping.
std::unique_ptr<TkrTableMapperDescriptor> MapByName(const TkrBaseTableDescriptor& aOld,
                                                    const TkrBaseTableDescriptor& aNew,
                                                    TkrDataLossAction aAction) {
    auto map = std::make_unique<TkrTableMapperDescriptor>();
    map->MapAllTablesAndFieldsByName(aOld, aNew, aAction);
    return map;
}

// A field's type and required flag are part of its set-up: the field is made again at its position with
// the new values (the type's set-up rules fix size and decimals) and keeps its default, validations,
// client access and, unless aNewLocale is given, its locale.
void ReplaceField(TkrDataDictionary& aDictionary, int32_t aPosition, TkrFieldType aType, int32_t aUnits,
                  int32_t aDecPl, bool aRequired, const TkrLocaleDescriptor* aNewLocale) {
    TkrFieldsDescriptor& fields = aDictionary.FieldsDescriptor();
    // RemoveField below ends the field being replaced while its name, description and settings are
    // still needed, so source refers to this saved copy and not to aDictionary.
    TkrDataDictionary saved;
    saved.Assign(aDictionary);
    const TkrFieldDescriptor& source = saved.FieldsDescriptor().FieldDescriptor(aPosition);
    fields.RemoveField(aPosition);
    TkrFieldDescriptor& field =
        fields.InsertFieldAt(aPosition, source.Name(), source.Desc(), aType, aUnits, aDecPl, aRequired);
    field.Assign(source);
    if (aNewLocale != nullptr) {
        // Assign has just brought the old locale over, so it comes off before the new one goes on.
        // With a null aNewLocale the copied locale stays.
        if (field.LocaleDescriptor() != nullptr) field.RemoveLocaleDescriptor();
        field.AddLocaleDescriptor().Assign(*aNewLocale);
    }
    // A new type or size shifts the fields behind it, as when the test casts the first column from
    // INT to a 5-unit string, so offsets are worked out last.
    fields.UpdateSetupAndOffsets();
}

TkrFieldsValidationsDescriptor& Validations(TkrDataDictionary& aDictionary) {
    return static_cast<TkrFieldsValidationsDescriptor&>(aDictionary.FieldsDescriptor().EnsureValidations());
}

}  // namespace

// The caller owns the copy and may edit it, while the cursor's own dictionary stays as the old
// side of the map. OpenCursor raises on a closed proxy, so the helpers that begin here refuse
// before doing any work.
std::unique_ptr<TkrDataDictionary> TkrSqlTableProxy::DictionaryCopy() const {
    auto copy = std::make_unique<TkrDataDictionary>();
    copy->Assign(*OpenCursor().ac_GetDictionary());
    return copy;
}

// Last step of a change: closes this proxy, starts the restructure and waits for its task. After
// Close there is no cursor, whether the change succeeds or fails, so the map, which reads the
// cursor's dictionary, must be built beforehand and the table opened again to go on. Returns 0 for
// success, otherwise the engine's code.
uint32_t TkrSqlTableProxy::Restructure(TkrDataDictionary& aDictionary, TkrTableMapperDescriptor& aMap) {
    auto* database = dynamic_cast<TkrSqlAbstractDatabase*>(OpenCursor().Database());
    if (database == nullptr) krAssertionFailure(u"krSqlTableProxy", __LINE__);
    const std::u16string name = FName;
    // The restructure opens the table on a cursor of its own, which needs the table's key: the one this
    // cursor was opened with (the session's password list need not hold it).
    auto* serverCursor = dynamic_cast<TkrServerBaseCursor*>(stpCursor);
    // Has to come before Close, which ends the cursor the key is taken from.
    std::u16string password = serverCursor != nullptr ? serverCursor->sbcExtractPassword() : std::u16string();
    const TkrWipeGuard wipePassword(password);
    Close();
    TkrAbstractTaskInfo* task = nullptr;
    uint32_t code = database->sdTableRestructure(name, password, &aDictionary, &aMap, task);
    // A code of 0 without a task leaves nothing to wait for and counts as success.
    if (code != 0 || task == nullptr) return code;
    try {
        code = RunTaskToEnd(*task);
    } catch (...) {
        // The task is closed here too before the exception goes on, so a failing wait does not
        // leave it open.
        task->Close();
        throw;
    }
    task->Close();
    return code;
}

uint32_t TkrSqlTableProxy::AddField(const TkrSqlFieldDefProxyRec& aDef, uint32_t aLocale, uint16_t aCodepage,
                                    uint32_t aLocaleFlags) {
    std::unique_ptr<TkrDataDictionary> copy = DictionaryCopy();
    // Made while the copy still matches the table, so the map holds the old columns only. The new
    // column has no source, and existing rows read NULL in it: "1,one" becomes "1,one,<null>" in
    // the test.
    auto map = MapByName(*OpenCursor().ac_GetDictionary(), *copy, dlaFail);
    TkrFieldDescriptor& field = copy->FieldsDescriptor().AddField(
        aDef.fdName, aDef.fdDescription, aDef.fdType, aDef.fdUnits, aDef.fdDecimals, aDef.fdRequired);
    if (aLocale != 0 || aCodepage != 0 || aLocaleFlags != 0) {
        TkrLocaleDescriptor& locale = field.AddLocaleDescriptor();
        locale.SetLocale(aLocale);
        locale.SetOverrideStorageCodepage(aCodepage);
        locale.SetFlags(aLocaleFlags);
    }
    krSqlAddDefault(field, aDef.fdDefaultType, aDef.fdDefaultValue);
    // krSqlAddAutoInc may refuse its values: a start of 0 raises here, ahead of Restructure, so
    // the proxy stays open.
    if (aDef.fdType == krtAutoInc) krSqlAddAutoInc(*copy, aDef.fdIncStart, aDef.fdIncStep);
    return Restructure(*copy, *map);
}

uint32_t TkrSqlTableProxy::DeleteField(std::u16string_view aName) {
    std::unique_ptr<TkrDataDictionary> copy = DictionaryCopy();
    const int32_t number = ColumnOf(*copy, aName).Number();
    // Checked before the removal and before Close, so a refusal leaves the proxy usable. An
    // unknown name has already raised its own error by now, even on a one-column table.
    if (copy->FieldsDescriptor().FieldCount() == 1)
        throw EkrSqlTableProxyException(10003u,
                                        u"The table descriptor requires a minimum of one column definition");
    copy->FieldsDescriptor().RemoveField(number);
    // Made after the removal, so the map has no target for the dropped column. In AddField's order
    // it would name a field the new dictionary lacks.
    auto map = MapByName(*OpenCursor().ac_GetDictionary(), *copy, dlaFail);
    return Restructure(*copy, *map);
}

uint32_t TkrSqlTableProxy::RenameField(std::u16string_view aOldName, std::u16string_view aNewName) {
    std::unique_ptr<TkrDataDictionary> copy = DictionaryCopy();
    TkrFieldDescriptor& field = ColumnOf(*copy, aOldName);
    // Copied before ChangeName overwrites it. The mapping then uses the stored spelling, not the
    // caller's: "B" for a column b gives b.
    const std::u16string oldName = field.Name();
    field.ChangeName(aNewName);
    auto map = MapByName(*OpenCursor().ac_GetDictionary(), *copy, dlaFail);
    auto& records = static_cast<TkrRecordMapperDescriptor&>(*map->RecordMapper());
    // Matching by name cannot pair the old name with the new one, so that pair is added by hand.
    // An entry already aimed at the new name goes first, leaving the column with one source.
    if (records.FieldMapperIndexOf(aNewName) >= 0) records.DeleteMapping(aNewName);
    records.AddMapping(oldName, aNewName, dlaFail);
    return Restructure(*copy, *map);
}

// Decimals come before size here but after it in ReplaceField: the test's 0, 5 means no decimals
// and 5 units.
uint32_t TkrSqlTableProxy::CastField(std::u16string_view aColumnName, TkrFieldType aNewType,
                                     int32_t aNewDecimalPlaces, int32_t aNewSize,
                                     const TkrLocaleDescriptor* aNewLocaleDesc, bool aIgnore) {
    std::unique_ptr<TkrDataDictionary> copy = DictionaryCopy();
    // aIgnore chooses a best fit for values the new type cannot hold; without it such a value
    // makes the restructure fail.
    auto map = MapByName(*OpenCursor().ac_GetDictionary(), *copy, aIgnore ? dlaBestFit : dlaFail);
    TkrFieldDescriptor& old = ColumnOf(*copy, aColumnName);
    ReplaceField(*copy, old.Number(), aNewType, aNewSize, aNewDecimalPlaces, old.Required(), aNewLocaleDesc);
    return Restructure(*copy, *map);
}

uint32_t TkrSqlTableProxy::SetDefaultValue(std::u16string_view AFieldName, const os::Variant& AValue) {
    std::unique_ptr<TkrDataDictionary> copy = DictionaryCopy();
    krSqlAddDefault(ColumnOf(*copy, AFieldName), dtLiteral, AValue);
    auto map = MapByName(*OpenCursor().ac_GetDictionary(), *copy, dlaFail);
    return Restructure(*copy, *map);
}

// If several flags are set, Empty wins over NewGuid, NewGuid over CurrentUser, and these over the
// three time flags, which all lead to dtDateTime. With none set the assertion fails.
uint32_t TkrSqlTableProxy::SetDefaultSpecial(std::u16string_view AFieldName, bool Empty, bool Date, bool Time,
                                             bool Datetime, bool NewGuid, bool CurrentUser) {
    std::unique_ptr<TkrDataDictionary> copy = DictionaryCopy();
    TkrFieldDescriptor& field = ColumnOf(*copy, AFieldName);
    TkrSqlDefaultType kind = dtDateTime;
    if (Empty)
        kind = dtEmpty;
    else if (NewGuid)
        kind = dtNewGuid;
    else if (CurrentUser)
        kind = dtCurrentUser;
    else if (!Date && !Time && !Datetime)
        krAssertionFailure(u"krSqlTableProxy", __LINE__);
    krSqlAddDefault(field, kind, {});
    auto map = MapByName(*OpenCursor().ac_GetDictionary(), *copy, dlaFail);
    return Restructure(*copy, *map);
}

uint32_t TkrSqlTableProxy::ClearDefaultValue(std::u16string_view AFieldName) {
    std::unique_ptr<TkrDataDictionary> copy = DictionaryCopy();
    TkrFieldDescriptor& field = ColumnOf(*copy, AFieldName);
    // With nothing to clear, 0 comes back without a restructure and the proxy stays open.
    if (field.DefaultValue() == nullptr) return 0;
    field.RemoveDefaultValue();
    auto map = MapByName(*OpenCursor().ac_GetDictionary(), *copy, dlaFail);
    return Restructure(*copy, *map);
}

uint32_t TkrSqlTableProxy::AlterRequiredConstraint(std::u16string_view AFieldName, bool aNewRequired) {
    std::unique_ptr<TkrDataDictionary> copy = DictionaryCopy();
    TkrFieldDescriptor& old = ColumnOf(*copy, AFieldName);
    // An unchanged flag skips the restructure, which would cost the caller the cursor.
    if (old.Required() == aNewRequired) return 0;
    ReplaceField(*copy, old.Number(), old.Type(), old.Units(), old.DecPl(), aNewRequired, nullptr);
    auto map = MapByName(*OpenCursor().ac_GetDictionary(), *copy, dlaFail);
    return Restructure(*copy, *map);
}

uint32_t TkrSqlTableProxy::SetColumnDescription(std::u16string_view aFieldName,
                                                std::u16string_view aNewDescription) {
    std::unique_ptr<TkrDataDictionary> copy = DictionaryCopy();
    ColumnOf(*copy, aFieldName).SetDesc(aNewDescription);
    auto map = MapByName(*OpenCursor().ac_GetDictionary(), *copy, dlaFail);
    return Restructure(*copy, *map);
}

uint32_t TkrSqlTableProxy::SetDescription(std::u16string_view aNewDescription) {
    std::unique_ptr<TkrDataDictionary> copy = DictionaryCopy();
    // The table's description is kept with its first file.
    copy->FilesDescriptor().FileDescriptor(0).SetDesc(aNewDescription);
    auto map = MapByName(*OpenCursor().ac_GetDictionary(), *copy, dlaFail);
    return Restructure(*copy, *map);
}

// Makes all the named columns required in one restructure. Unlike the single-column helpers it
// skips unknown names, and it reports a failed restructure by exception instead of a return code.
void TkrSqlTableProxy::EnsureRequired(const std::vector<std::u16string>& FieldList) {
    std::unique_ptr<TkrDataDictionary> copy = DictionaryCopy();
    auto map = MapByName(*OpenCursor().ac_GetDictionary(), *copy, dlaFail);
    bool changed = false;
    for (const std::u16string& name : FieldList) {
        const int32_t number = copy->FieldsDescriptor().GetFieldFromName(name);
        if (number < 0) continue;
        const TkrFieldDescriptor& field = copy->FieldsDescriptor().FieldDescriptor(number);
        // Also covers a name listed twice: the second time the field is already required.
        if (field.Required()) continue;
        ReplaceField(*copy, number, field.Type(), field.Units(), field.DecPl(), true, nullptr);
        changed = true;
    }
    if (!changed) return;
    if (const uint32_t code = Restructure(*copy, *map)) throw EkrSqlDatabaseProxyException(code);
}

// Matches columns by name and works on a copy, because Restructure takes a dictionary it may
// change while the caller's is const.
uint32_t TkrSqlTableProxy::RestoreDictionary(const TkrDataDictionary& aDictionary) {
    auto copy = std::make_unique<TkrDataDictionary>();
    copy->Assign(aDictionary);
    auto map = MapByName(*OpenCursor().ac_GetDictionary(), *copy, dlaFail);
    return Restructure(*copy, *map);
}

void TkrSqlTableProxy::SetDefaultIndex(std::u16string_view aIndexName) {
    std::unique_ptr<TkrDataDictionary> copy = DictionaryCopy();
    auto map = MapByName(*OpenCursor().ac_GetDictionary(), *copy, dlaFail);
    TkrMainIndicesDescriptor& indices = copy->EnsureIndicesDescriptor();
    // The descriptor stores the default index by number, so the name is looked up in the copy's
    // own list.
    indices.SetDefaultIndex(indices.GetIndexFromName(aIndexName));
    if (const uint32_t code = Restructure(*copy, *map)) throw EkrSqlDatabaseProxyException(code);
}

void TkrSqlTableProxy::AddCheckConstraint(std::u16string_view aName, std::u16string_view aExpression) {
    std::unique_ptr<TkrDataDictionary> copy = DictionaryCopy();
    auto map = MapByName(*OpenCursor().ac_GetDictionary(), *copy, dlaFail);
    const std::u16string name = std::u16string(aName.empty() ? krSqlDefaultCheckName : aName);
    auto& check = static_cast<TkrSqlCheckValidationDescriptor&>(
        Validations(*copy).AddValidation(name, &TkrSqlCheckValidationDescriptor::ClassInfo));
    check.SetConstraintName(name);
    check.SetConstraint(aExpression);
    // For the expression a > 0 this reads: CHECK CONSTRAINT "a > 0" failed.
    check.SetErrorMessage(u"CHECK CONSTRAINT " + Quoted(aExpression) + u" failed");
    if (const uint32_t code = Restructure(*copy, *map)) throw EkrSqlTableProxyException(code);
}

// Returns false, with the proxy still open, when the table has no validations or none of that
// name; true means that the restructure without it succeeded.
bool TkrSqlTableProxy::DropCheckConstraintByName(std::u16string_view aName) {
    std::unique_ptr<TkrDataDictionary> copy = DictionaryCopy();
    auto* validations = static_cast<TkrFieldsValidationsDescriptor*>(copy->FieldsDescriptor().Validations());
    if (validations == nullptr) return false;
    // Runs from the end and returns at the first match, so one call drops one validation, the last
    // of that name.
    for (int32_t i = validations->ValidationCount() - 1; i >= 0; --i) {
        if (!SameName(validations->ValidationDescriptor(i).Name(), aName)) continue;
        auto map = MapByName(*OpenCursor().ac_GetDictionary(), *copy, dlaFail);
        validations->RemoveValidation(i);
        if (const uint32_t code = Restructure(*copy, *map)) throw EkrSqlTableProxyException(code);
        return true;
    }
    return false;
}

}  // namespace kr
