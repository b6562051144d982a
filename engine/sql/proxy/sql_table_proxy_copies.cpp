// The table proxy's copies: sorted, distinct and limited copies into temporary tables, clones of a table's
// structure, and the cursor transplant by which a result proxy keeps its identity across executions.
#include <cstring>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/indices_descriptors.h"
#include "engine/dictionary/key_descriptors.h"
#include "engine/dictionary/locale_descriptor.h"
#include "engine/dictionary/ref_integrity_descriptors.h"
#include "engine/dictionary/table_descriptors.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/exception_conversion.h"
#include "engine/server/name_rules.h"
#include "engine/server/server_table_cursor.h"
#include "engine/server/sql_engine_classes.h"
#include "engine/sql/proxy/sql_field_proxy.h"
#include "engine/sql/proxy/sql_record_copier.h"
#include "engine/sql/proxy/sql_table_proxy.h"
#include "engine/sql/tree/sql_node.h"
#include "platform/unicode.h"

namespace kr {

namespace {

// Values compare alike, two NULLs included.
bool SameValue(const os::Variant& a, const os::Variant& b) {
    // Settled before Compare, which therefore gets two real values. NULL against 0 is a
    // difference; NULL against NULL is not.
    if (a.IsEmptyOrNull() || b.IsEmptyOrNull()) return a.IsEmptyOrNull() && b.IsEmptyOrNull();
    return os::Variant::Compare(a, b) == 0;
}

std::vector<os::Variant> RowValues(TkrSqlTableProxy& aTable) {
    std::vector<os::Variant> values;
    values.reserve(static_cast<size_t>(aTable.FieldCount()));
    for (int32_t i = 0; i < aTable.FieldCount(); ++i) values.push_back(aTable.FieldNC(i)->GetValue());
    return values;
}

}  // namespace

// Definition i describes field i, hidden fields included. NewCopy and RenameColumns rely on this
// when they pair source and target fields by position.
std::unique_ptr<TkrSqlFieldDefList> TkrSqlTableProxy::ExtractFieldDef() {
    auto list = std::make_unique<TkrSqlFieldDefList>();
    for (int32_t i = 0; i < FieldCount(); ++i) {
        TkrSqlFieldProxy& field = *FieldNC(i);
        const std::u16string name = field.Name(), description = field.Description();
        TkrSqlFieldDefArgs args;
        args.aName = name;
        args.aDescription = description;
        args.aType = field.GetRealType();
        args.aUnit = field.GetSize();
        args.aDec = field.GetDecimals();
        args.aHidden = field.IsHidden();
        // Defaults are not carried over; the rows of a copy are filled from the source's fields or
        // records.
        args.aDefaultValue = os::Variant::Null();
        list->AddField(args, krSqlCopiedLocale(*field.Descriptor()));
    }
    return list;
}

// Makes one ascending key field per column, in column order, so that sorting by it brings equal
// rows next to each other. CopyUnique and HasDuplicates compare neighbours alone and depend on
// this.
std::unique_ptr<TkrIndexDescriptor> TkrSqlTableProxy::BuildIndexOnAllFields(const TkrDataDictionary& aDict,
                                                                            bool aCaseSensitive,
                                                                            bool aIgnoreComposites) {
    std::unique_ptr<TkrIndexDescriptor> index =
        TkrIndexDescriptor::CreateStandalone(0, u"IndexOnAllFields", 0);
    auto& key = static_cast<TkrCompKeyDescriptor&>(index->KeyDescriptor());
    const TkrFieldsDescriptor& fields = aDict.FieldsDescriptor();
    for (int32_t i = 0; i < fields.FieldCount(); ++i) {
        const TkrFieldDescriptor& field = fields.FieldDescriptor(i);
        const TkrFieldType type = field.Type();
        // These types cannot take part in the order. With aIgnoreComposites a table of an integer
        // and a memo is keyed on the integer only; without it the memo's name goes into the
        // exception.
        if (krIsBlobFieldType(type) || type == krtByteArray) {
            if (aIgnoreComposites) continue;
            throw EkrSqlTableProxyException(
                u"Columns of large object type are not allowed in contexts where ordering is required: " +
                field.Name() + u".");
        }
        if (krFieldTypeIn(type, krStringFieldTypes | krFieldTypeBit(krtChar) | krFieldTypeBit(krtWideChar))) {
            // Text columns need the text kind of key field, because it carries the ignore-case
            // flag. The other types get the default kind.
            auto& text =
                static_cast<TkrTextKeyFieldDescriptor&>(key.Add(i, &TkrTextKeyFieldDescriptor::ClassInfo));
            text.SetIgnoreCase(!aCaseSensitive);
            text.SetAscend(true);
        } else {
            key.Add(i).SetAscend(true);
        }
    }
    return index;
}

// Failures arrive in two ways: an unsuitable column or a table that is not temporary raises, while
// a failure of the sorting itself comes back as a code, which callers must test.
uint32_t TkrSqlTableProxy::Sort(bool aCaseSensitive, bool aIgnoreComposites) {
    std::unique_ptr<TkrIndexDescriptor> index =
        BuildIndexOnAllFields(*OpenCursor().ac_GetDictionary(), aCaseSensitive, aIgnoreComposites);
    if (!FIsTemp) throw EkrInternalSQLException(u"Error setting sorting index");
    // Duplicates have to be admitted, since finding equal rows is what CopyUnique and
    // HasDuplicates sort for.
    index->SetDups(idAll);
    // The index is set again even when it is the active one: its keys may have been rebuilt.
    CurIndex = u"MustMatchNoIndex";
    // If the index can be added and set, reading through it gives the order. Otherwise the cursor
    // is asked to sort the records themselves.
    if (AddAndSetIndex(*index)) return 0;
    try {
        return TableCursor().stcSortRecords(*index);
    } catch (...) {
        return ConvertCurrentException();
    }
}

// Makes an empty temporary table with the same columns and a copier that links field i of this
// table to field i of the copy. The copier works on both tables' fields, so it must not be run
// after either table is gone. For each row callers then run Insert, Execute and Post in that
// order.
std::unique_ptr<TkrSqlTableProxy> TkrSqlTableProxy::NewCopy(void* aOwner,
                                                            std::unique_ptr<TkrSqlRecordCopier>& aCopier,
                                                            bool aCopyBlobs, bool aIsView) {
    std::unique_ptr<TkrSqlFieldDefList> defs = ExtractFieldDef();
    std::unique_ptr<TkrSqlTableProxy> copy = FDataBase->CreateTemporaryTableWithoutIndex(aOwner, *defs);
    aCopier = std::make_unique<TkrSqlRecordCopier>(aCopyBlobs, aIsView);
    for (int32_t i = 0; i < FieldCount(); ++i) aCopier->Add(FieldNC(i), copy->FieldNC(i));
    return copy;
}

std::unique_ptr<TkrSqlTableProxy> TkrSqlTableProxy::CopySortedOnAllFields(void* aOwner) {
    std::unique_ptr<TkrSqlFieldDefList> defs = ExtractFieldDef();
    std::vector<int32_t> columns;
    // The key takes the first 64 columns that are not BLOBs. In a table of 100 integers, columns 0
    // to 63 decide the order, and the rest are copied without affecting it.
    for (int32_t i = 0; i < FieldCount() && columns.size() < 64; ++i)
        if (!krIsBlobFieldType(FieldNC(i)->GetRealType())) columns.push_back(i);
    std::unique_ptr<TkrSqlTableProxy> copy = FDataBase->CreateTemporaryTableWithIndex(
        aOwner, *defs, static_cast<int32_t>(columns.size()), columns, u"#SORTINDEX");
    // The records go from cursor to cursor into a table that already has its index, not through
    // the record buffers.
    if (const uint32_t code = OpenCursor().sbcCopyRecords(copy->Cursor(), krbcmCreateLink, 0, true))
        throw EkrSqlTableProxyException(code);
    copy->SetIndex(u"#SORTINDEX");
    return copy;
}

// Compares a field of the current row with the same field in aOther, a record image of the same
// layout. It tries the cheapest test first: NULL bits, then raw bytes, then the values.
bool TkrSqlTableProxy::SameFieldValue(int32_t aIndex, uint8_t* aOther) {
    TkrSqlFieldProxy& field = *FieldNC(aIndex);
    uint8_t* const current = RecordBuffer();
    const TkrFieldsDescriptor& fields = FieldsDescriptor();
    const bool currentNull = fields.IsRecordFieldNullFast(aIndex, current);
    // NULL is decided by the bits alone, so whatever bytes lie under a NULL field cannot make two
    // rows differ.
    if (currentNull || fields.IsRecordFieldNullFast(aIndex, aOther))
        return currentNull && fields.IsRecordFieldNullFast(aIndex, aOther);
    const auto offset = static_cast<size_t>(field.FieldBufferOffset());
    if (std::memcmp(current + offset, aOther + offset, static_cast<size_t>(field.FieldBufferLength())) == 0)
        return true;
    // Other bytes can still hold the same value (0 and -0, text bytes beyond its length).
    const os::Variant value = field.GetValue();
    // A field proxy reads from the table's record buffer, so the buffer is pointed at the other
    // row for one read. It must be set back on the exception path too, or the table would go on
    // reading from the caller's memory.
    SetRecordBuffer(aOther);
    os::Variant other;
    try {
        other = field.GetValue();
    } catch (...) {
        SetRecordBuffer(current);
        throw;
    }
    SetRecordBuffer(current);
    return SameValue(value, other);
}

// Keeps the first row of each run of equal neighbours: 1, 1, 2 gives 1, 2. With aIsPresorted the
// caller vouches that equal rows are already adjacent; in the order 1, 2, 1 both 1s would be
// copied.
std::unique_ptr<TkrSqlTableProxy> TkrSqlTableProxy::CopyUnique(void* aOwner, bool aCaseSensitive,
                                                               bool aCopyBlobs, bool aIgnoreComposites,
                                                               bool aIsView, bool aIsPresorted) {
    if (!aIsPresorted)
        if (const uint32_t code = Sort(aCaseSensitive, aIgnoreComposites))
            throw EkrSqlTableProxyException(code);
    std::unique_ptr<TkrSqlRecordCopier> copier;
    std::unique_ptr<TkrSqlTableProxy> copy = NewCopy(aOwner, copier, aCopyBlobs, aIsView);
    InImplicitTransaction([&] {
        copy->BeginBatchPostMode();
        try {
            // The bytes of the row before, compared with the row delivered field by field.
            std::vector<uint8_t> previous(FRecordBufferOrg.size());
            // Before the first row the previous bytes are just zeros, so that row is taken as new
            // without a comparison.
            bool first = true;
            Iterate(
                [&](void*) {
                    bool isNew = first;
                    for (int32_t i = 0; !isNew && i < FieldCount(); ++i)
                        isNew = !SameFieldValue(i, previous.data());
                    if (isNew) {
                        copy->Insert();
                        copier->Execute();
                        copy->Post();
                    }
                    // The bytes are saved because the record buffer shows the next row by the time
                    // they are needed.
                    std::memcpy(previous.data(), RecordBuffer(), static_cast<size_t>(FRecordLen));
                    first = false;
                    return true;
                },
                nullptr, false, false);
        } catch (...) {
            // Cancelling drops the queued rows instead of sending them, so no flush can fail here
            // and hide the exception being passed on.
            copy->EndBatchPostMode(true);
            throw;
        }
        // Stands outside the try on purpose of order: if the last flush fails, the batch mode is
        // already off, and a second EndBatchPostMode from the handler would run into its
        // assertion.
        copy->EndBatchPostMode(false);
    });
    return copy;
}

// Unlike CopyUnique, a NULL matches nothing here: two rows (1, NULL) are no duplicates, two rows
// (1, 2) are. Large object columns make the Sort call raise, since they are not ignored.
bool TkrSqlTableProxy::HasDuplicates(bool aCaseSensitive) {
    if (const uint32_t code = Sort(aCaseSensitive, false)) throw EkrSqlTableProxyException(code);
    std::vector<os::Variant> previous;
    for (bool more = First(); more; more = Next()) {
        std::vector<os::Variant> values = RowValues(*this);
        // Empty before the first row, which has no neighbour to be compared with.
        if (!previous.empty()) {
            bool duplicate = true;
            for (size_t i = 0; i < values.size() && duplicate; ++i)
                duplicate = !values[i].IsEmptyOrNull() && !previous[i].IsEmptyOrNull() &&
                            os::Variant::Compare(values[i], previous[i]) == 0;
            if (duplicate) return true;
        }
        previous = std::move(values);
    }
    return false;
}

// A positive aLimitBegin is the position of the first row to copy, counted with Next from where
// the cursor stands. From the start, aLimitBegin 3 and aRecordCount 2 read rows 1 to 3 and copy
// rows 3 and 4. With 0 or less the copy starts at First.
std::unique_ptr<TkrSqlTableProxy> TkrSqlTableProxy::CopyLimited(void* aOwner, int32_t aRecordCount,
                                                                int32_t aLimitBegin, bool aCopyBlobs,
                                                                bool aIsView) {
    std::unique_ptr<TkrSqlRecordCopier> copier;
    std::unique_ptr<TkrSqlTableProxy> copy = NewCopy(aOwner, copier, aCopyBlobs, aIsView);
    InImplicitTransaction([&] {
        // Leaves the lambda alone, so the caller still gets a copy, with the columns and no rows.
        // The same happens below when the table ends before the starting row.
        if (aRecordCount <= 0) return;
        bool more = false;
        if (aLimitBegin > 0) {
            for (int32_t read = 0; read < aLimitBegin; ++read)
                if (!(more = Next())) return;
        } else {
            more = First();
        }
        // Next is called only while another row is wanted, so the source is not read past the last
        // row copied.
        for (int32_t copied = 0; more && copied < aRecordCount;
             ++copied, more = copied < aRecordCount && Next()) {
            copy->Insert();
            copier->Execute();
            copy->Post();
        }
    });
    return copy;
}

std::unique_ptr<TkrSqlTableProxy> TkrSqlTableProxy::Duplicate(void* aOwner) {
    TkrAbstractCursor* duplicate = nullptr;
    if (const uint32_t code = OpenCursor().sbcDuplicate(OpenCursor().sacGetOpenMode(), duplicate, true))
        throw EkrSqlTableProxyException(code);
    auto* cursor = dynamic_cast<TkrSqlAbstractCursor*>(duplicate);
    // The proxy needs a TkrSqlAbstractCursor. Any other kind has no owner yet at this point and
    // must be freed before raising.
    if (cursor == nullptr) {
        duplicate->Free();
        throw EkrSqlTableProxyException(DBIERR_NOTSUPPORTED);
    }
    auto proxy =
        std::make_unique<TkrSqlTableProxy>(aOwner, FDataBase, cursor, FName, FAlias, stpOpenMode, false);
    proxy->SetIsTemp(true);
    return proxy;
}

// Names apply by position: (a, b, c) with the names x and y gives (x, y, c), and surplus names are
// ignored. Hidden columns count as positions too. The rows are read from First on, so the table's
// current position is lost.
std::unique_ptr<TkrSqlTableProxy> TkrSqlTableProxy::RenameColumns(
    const std::vector<std::u16string>& NewNameList, bool aIsView) {
    std::unique_ptr<TkrSqlFieldDefList> defs = ExtractFieldDef();
    TkrSqlFieldDefList renamed;
    for (int32_t i = 0; i < defs->Count(); ++i) {
        const TkrSqlFieldDefProxyRec& def = defs->GetField(i);
        TkrSqlFieldDefArgs args;
        const std::u16string name =
            static_cast<size_t>(i) < NewNameList.size() ? NewNameList[static_cast<size_t>(i)] : def.fdName;
        args.aName = name;
        args.aDescription = def.fdDescription;
        args.aType = def.fdType;
        args.aUnit = def.fdUnits;
        args.aDec = def.fdDecimals;
        args.aHidden = def.fdInternalField;
        renamed.AddField(args, def.fdLocaleDesc.get());
    }
    std::unique_ptr<TkrSqlTableProxy> copy = FDataBase->CreateTemporaryTableWithoutIndex(FOwner, renamed);
    TkrSqlRecordCopier copier(false, aIsView);
    for (int32_t i = 0; i < FieldCount(); ++i) copier.Add(FieldNC(i), copy->FieldNC(i));
    InImplicitTransaction([&] {
        for (bool more = First(); more; more = Next()) {
            copy->Insert();
            copier.Execute();
            copy->Post();
        }
    });
    return copy;
}

// Creates the new table from an edited copy of this table's dictionary, and then fills it if
// aCopyData is set. Errors before BuildTableLike leave the target database without a new table.
void TkrSqlTableProxy::CloneTable(std::u16string_view aTargetDatabase, std::u16string_view aNewTableName,
                                  bool aCopyData, const std::vector<std::u16string>& aNewColumnNames,
                                  bool aThinCopy) {
    TkrSqlDatabaseProxy& target = FDataBase->GetDatabase(aTargetDatabase);
    if (aNewTableName.empty()) throw EkrInternalSQLException(DBIERR_INVALIDTABLENAME);
    // An existing table is refused rather than dropped: a drop here would skip every check of DROP TABLE.
    if (!krTableNameIsTempStatement(aNewTableName) && target.TableExists(aNewTableName, u""))
        throw EkrSqlDatabaseProxyException(
            DBIERR_TABLEEXISTS,
            std::u16string(krcOrgMessageMarker()) + u" (Tablename: " + std::u16string(aNewTableName) + u")");
    std::unique_ptr<TkrDataDictionary> copy = DictionaryCopy();
    if (aThinCopy) {
        copy->RemoveIndicesDescriptor();
        TkrCustomDescsDescriptor& customs = copy->CustomDescsDescriptor();
        // Several descriptors may bear this name, so removal goes on until a lookup finds none.
        while (customs.IndexOfName(krRefIntegrityDescriptorName) >= 0)
            customs.RemoveNamed(krRefIntegrityDescriptorName);
        // Names with exactly one leading # go without this index: #t gets none, while ##t and t
        // do.
        if (!(aNewTableName.size() >= 2 && aNewTableName[0] == u'#' && aNewTableName[1] != u'#')) {
            copy->EnsureIndicesDescriptor().AddIndex(krSequentialAccessIndexName, 0, idNone,
                                                     krSequentialAccessIndexName,
                                                     &TkrRefKeyDescriptor::ClassInfo);
        }
    }
    TkrFieldsDescriptor& fields = copy->FieldsDescriptor();
    // Renames by position; columns beyond the list keep their names, and names beyond the last
    // column are ignored.
    for (size_t i = 0; i < aNewColumnNames.size() && static_cast<int32_t>(i) < fields.FieldCount(); ++i)
        fields.FieldDescriptor(static_cast<int32_t>(i)).ChangeName(aNewColumnNames[i]);
    for (int32_t i = 0; i < fields.FieldCount(); ++i) fields.FieldDescriptor(i).SetDesc(u"");
    target.BuildTableLike(aNewTableName, *copy);
    if (!aCopyData) return;
    try {
        // Declared inside the try so that unwinding destroys it, and its exclusive open ends,
        // before the handler deletes the table.
        std::unique_ptr<TkrSqlTableProxy> created =
            target.TableByName(nullptr, u"", aNewTableName, u"", somWriteExclusive, false, u"");
        if (!created)
            throw EkrInternalSQLException(u"Internal error: Unable to open newly created table \"" +
                                          std::u16string(aNewTableName) + u"\"");
        if (const uint32_t code = OpenCursor().sbcCopyRecords(created->Cursor(), krbcmCopyFull, 0, false))
            throw EkrSqlDatabaseProxyException(code);
    } catch (...) {
        // The table was made for this copy alone (and is closed again here): it goes, so that a failed
        // copy leaves the database as it found it and may be run again.
        try {
            target.DeleteTableEx(aNewTableName);
        } catch (...) {
            // The copy's failure is the error to report.
        }
        throw;
    }
}

// Exchanges the two proxies' cursors and then destroys the source together with this table's
// former cursor. This proxy and its field proxies stay the same objects, so pointers to them
// remain valid.
void TkrSqlTableProxy::TransplantCursorFrom(std::unique_ptr<TkrSqlTableProxy> aSourceTable) {
    if (stpCursor != nullptr) stpCursor->sbcSetOnRequestClose(nullptr);
    TkrSqlAbstractCursor* former = stpCursor;
    Ref<IkrLifetimeMonitorRef> formerMonitor = std::move(stpCursorMonitor);
    stpCursor = aSourceTable->stpCursor;
    stpCursorMonitor = std::move(aSourceTable->stpCursorMonitor);
    // Done while the source still exists, so that no close handler set on this cursor earlier
    // stays behind once the source is gone.
    if (stpCursor != nullptr) stpCursor->sbcSetOnRequestClose(nullptr);
    // A copy, not a reference: the source is destroyed before the name is used.
    const std::u16string index = aSourceTable->CurIndex;
    aSourceTable->stpCursor = former;
    aSourceTable->stpCursorMonitor = std::move(formerMonitor);
    aSourceTable->SetOwner(nullptr);
    aSourceTable.reset();
    // Must follow the exchange, because until then the field proxies are still bound to the former
    // cursor.
    for (int32_t i = 0; i < FieldCount(); ++i) FieldNC(i)->Rebind();
    // The placeholder keeps SetIndex from taking the index as already active, since the new cursor
    // has not had it set through this proxy.
    CurIndex = u"MustMatchNoIndex";
    if (index != krSqlUnknownIndex) SetIndex(index);
}

}  // namespace kr
