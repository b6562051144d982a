// The table proxy's indexes: describing and choosing them, activating one, key ranges, adding and
// dropping indexes, and external indexes (index tables that give a table an index it does not have).
#include <algorithm>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/file_descriptor.h"
#include "engine/dictionary/indices_descriptors.h"
#include "engine/dictionary/key_descriptors.h"
#include "engine/dictionary/locale_descriptor.h"
#include "engine/dictionary/table_descriptors.h"
#include "engine/dictionary/token_index_descriptors.h"
#include "engine/foundation/assertions.h"
#include "engine/foundation/errors.h"
#include "engine/server/server_table_cursor.h"
#include "engine/server/sql_engine_classes.h"
#include "engine/server/table_tasks.h"
#include "engine/sql/expr/value_rules.h"
#include "engine/sql/proxy/sql_field_proxy.h"
#include "engine/sql/proxy/sql_record_copier.h"
#include "engine/sql/proxy/sql_table_proxy.h"
#include "engine/sql/tree/sql_node.h"
#include "platform/exceptions.h"
#include "platform/format.h"
#include "platform/unicode.h"

namespace kr {

namespace {

// Names of indexes, columns and constraints are matched through this helper, so spellings that
// fold alike name the same thing.
bool SameName(std::u16string_view a, std::u16string_view b) { return os::SameFolding(a, b); }

std::u16string Quoted(std::u16string_view aName) { return u"\"" + std::u16string(aName) + u"\""; }

// Gives null for a key that is not built from a list of fields. Callers have to test for that
// before they ask for key fields.
TkrCompKeyDescriptor* CompositeKey(const TkrIndexDescriptor& aIndex) {
    return dynamic_cast<TkrCompKeyDescriptor*>(&aIndex.KeyDescriptor());
}

// The flag is written on every call, and is false for a field that is not text, so callers need
// not preset it.
bool IsTextKeyField(const TkrKeyFieldDescriptor& aField, bool& aIgnoreCase) {
    const auto* text = dynamic_cast<const TkrTextKeyFieldDescriptor*>(&aField);
    aIgnoreCase = text != nullptr && text->IgnoreCase();
    return text != nullptr;
}

// A filtered index may leave rows out. For that reason the searches for a usable or unique key
// below pass over such indexes: they cannot speak for the whole table.
bool IsFiltered(const TkrIndexDescriptor& aIndex) { return aIndex.KeyDescriptor().Filter() != nullptr; }

// Whether aKey, over a copy of aFields that may not mark NOT NULL, can hold NULLs in the table of aFields.
bool KeyCanContainNulls(const TkrBaseKeyDescriptor& aKey, const TkrFieldsDescriptor& aFields) {
    const auto* composite = dynamic_cast<const TkrCompKeyDescriptor*>(&aKey);
    // A key that is not composite has no field list to check against the live table, so its own
    // answer stands.
    if (composite == nullptr) return aKey.CanContainNulls();
    for (int32_t i = 0; i < composite->KeyFieldCount(); ++i) {
        const TkrKeyFieldDescriptor& field = composite->KeyFields(i);
        if (!field.CanContainNulls()) continue;
        const int32_t number = field.FieldNumber();
        // A field number outside the table counts as nullable. That errs towards the larger
        // estimate in IndexFitsBlockSize, where a nullable key may need extra room.
        if (number < 0 || number >= aFields.FieldCount() || !aFields.FieldDescriptor(number).Required())
            return true;
    }
    return false;
}

}  // namespace

// Reads the dictionary of the open cursor, so the table has to be open. The result can be null,
// and the methods here test it before use.
TkrMainIndicesDescriptor* TkrSqlTableProxy::IndicesDescriptor() const {
    return OpenCursor().acGetTableDescriptor()->IndicesDescriptor();
}

// Looks at the table's own indexes and leaves external ones out. IndexExists asks both.
TkrIndexDescriptor* TkrSqlTableProxy::FindIndex(std::u16string_view aName) const {
    TkrMainIndicesDescriptor* indices = IndicesDescriptor();
    return indices != nullptr ? indices->GetDescriptorFromName(aName) : nullptr;
}

// The pointer leads into the ExternalIndices vector, so adding or removing an external index can
// make it invalid. Use it at once and do not keep it.
TkrSqlTableProxy::ExternalIndex* TkrSqlTableProxy::FindExternalIndex(std::u16string_view aName) {
    for (ExternalIndex& entry : ExternalIndices)
        if (SameName(entry.Name, aName)) return &entry;
    return nullptr;
}

const TkrSqlTableProxy::ExternalIndex* TkrSqlTableProxy::FindExternalIndex(std::u16string_view aName) const {
    // Casting const away lets both overloads share one search. The search changes nothing, and the
    // result is const again for the caller.
    return const_cast<TkrSqlTableProxy*>(this)->FindExternalIndex(aName);
}

// Own indexes and external ones share one numbering, own ones first. IndexName relies on the same
// order.
int32_t TkrSqlTableProxy::IndexCount() {
    TkrMainIndicesDescriptor* indices = IndicesDescriptor();
    return (indices != nullptr ? indices->IndexCount() : 0) + static_cast<int32_t>(ExternalIndices.size());
}

std::u16string TkrSqlTableProxy::IndexName(int32_t aIndex) {
    TkrMainIndicesDescriptor* indices = IndicesDescriptor();
    const int32_t own = indices != nullptr ? indices->IndexCount() : 0;
    if (aIndex >= 0 && aIndex < own) return indices->IndexDescriptor(aIndex).Name();
    // With three own indexes and one external one, number 3 becomes position 0 in ExternalIndices,
    // while 4 and -1 fall through to the placeholder name.
    const int32_t external = aIndex - own;
    if (external >= 0 && external < static_cast<int32_t>(ExternalIndices.size()))
        return ExternalIndices[static_cast<size_t>(external)].Name;
    return std::u16string(krSqlUnknownIndex);
}

// Covers the table's own indexes, so the numbers that IndexName gives to external ones cannot be
// found through here.
int32_t TkrSqlTableProxy::GetIndexIndex(std::u16string_view aIndexName) {
    TkrMainIndicesDescriptor* indices = IndicesDescriptor();
    return indices != nullptr ? indices->GetIndexFromName(aIndexName) : -1;
}

// Asks the cursor and not CurIndex. Choosing an external index does not switch the cursor, so
// meanwhile this still answers with the own index the cursor is on.
int32_t TkrSqlTableProxy::GetCurrentIndexIndex() {
    int32_t id = -1;
    if (const uint32_t code = OpenCursor().sbcGetIndexID(id)) throw EkrSqlTableProxyException(code);
    return id;
}

// Gives 0 when the active index is external or its key is not composite. SetRange limits its field
// counts with this number, so 0 also keeps it from touching a missing key.
int32_t TkrSqlTableProxy::GetSegments() {
    const TkrIndexDescriptor* index = FindIndex(CurIndex);
    const TkrCompKeyDescriptor* key = index != nullptr ? CompositeKey(*index) : nullptr;
    return key != nullptr ? key->KeyFieldCount() : 0;
}

const TkrMainIndexTokenKeyDescriptor* TkrSqlTableProxy::CurrentFulltextKey() {
    // While an external index is active in either form, CurIndex holds its name and no token key
    // applies.
    if (fExternalIndexTable != nullptr || fExternalLookup >= 0) return nullptr;
    const TkrIndexDescriptor* index = FindIndex(CurIndex);
    return index != nullptr ? dynamic_cast<const TkrMainIndexTokenKeyDescriptor*>(&index->KeyDescriptor())
                            : nullptr;
}

bool TkrSqlTableProxy::IndexExists(std::u16string_view aIndexName) {
    return FindExternalIndex(aIndexName) != nullptr || FindIndex(aIndexName) != nullptr;
}

bool TkrSqlTableProxy::IsSqlKey(int32_t aIndex) { return IndexName(aIndex).starts_with(u"$SQL$"); }

// Tries the prefix with 0, 1, 2 and so on until neither an own nor an external index has the name:
// if K0 and K1 are taken, the answer is K2.
std::u16string TkrSqlTableProxy::UniqueKeyName(std::u16string_view aPrefix) {
    for (int64_t i = 0;; ++i) {
        std::u16string name = std::u16string(aPrefix) + os::IntToStr(i);
        if (!IndexExists(name)) return name;
    }
}

// Finds the index that carries a constraint name. AddIndex passes true for aAcceptFailure and
// takes an empty result to mean that the name is free; with false a missing constraint raises an
// error.
std::u16string TkrSqlTableProxy::IndexNameByProperty(std::u16string_view aPropertyString,
                                                     bool aAcceptFailure) {
    if (TkrMainIndicesDescriptor* indices = IndicesDescriptor())
        for (int32_t i = 0; i < indices->IndexCount(); ++i)
            if (SameName(indices->IndexDescriptor(i).ConstraintName(), aPropertyString))
                return indices->IndexDescriptor(i).Name();
    if (aAcceptFailure) return {};
    throw EkrSqlProxyException(u"No such constraint found:" + Quoted(aPropertyString));
}

void TkrSqlTableProxy::GetIndexProperties(std::u16string_view aIndexName, TkrIndexDups& aDups,
                                          bool& aFiltered, int32_t& aIndexFieldCount,
                                          TkrSqlIndexSegmentInfoArray& aSegmentInfo,
                                          std::u16string& aConstraintName) {
    if (const ExternalIndex* entry = FindExternalIndex(aIndexName)) {
        // An entry without a table is the in-memory form: a sorted array of keys on one integer
        // column, which has no descriptor to ask.
        if (entry->Table == nullptr) {
            // As the index table describes its index on the one column.
            aDups = idAll;
            aFiltered = false;
            aIndexFieldCount = 1;
            aConstraintName.clear();
            aSegmentInfo.assign(1, {});
            TkrSqlIndexSegmentInfo& segment = aSegmentInfo.front();
            segment.FieldNo = entry->LookupField;
            segment.Ascending = true;
            segment.NullBehaviour = nbTop;
            segment.siLocale = nullptr;
            segment.IsTextKey = false;
            segment.IgnoreCase = false;
            return;
        }
        TkrSqlTableProxy* external = entry->Table.get();
        external->GetIndexProperties(aIndexName, aDups, aFiltered, aIndexFieldCount, aSegmentInfo,
                                     aConstraintName);
        // The field numbers just filled in count the columns of the index table, so they are
        // mapped back by name. If column c is field 0 there and field 4 in this table, the segment
        // must say 4. A name without a match gives -1.
        for (TkrSqlIndexSegmentInfo& segment : aSegmentInfo) {
            TkrSqlFieldProxy* own = FieldByName(external->FieldNC(segment.FieldNo)->Name());
            segment.FieldNo = own != nullptr ? own->Index() : -1;
        }
        return;
    }
    TkrIndexDescriptor* index = FindIndex(aIndexName);
    if (index == nullptr) throw EkrSqlTableProxyException(DBIERR_NOSUCHINDEX);
    aConstraintName = index->ConstraintName();
    aDups = index->Dups();
    aFiltered = IsFiltered(*index);
    const TkrCompKeyDescriptor* key = CompositeKey(*index);
    // A key without a field list reports 0 segments and leaves aSegmentInfo as the caller passed
    // it. Read that array only as far as aIndexFieldCount.
    if (key == nullptr) {
        aIndexFieldCount = 0;
        return;
    }
    aIndexFieldCount = key->KeyFieldCount();
    aSegmentInfo.assign(static_cast<size_t>(aIndexFieldCount), {});
    for (int32_t k = 0; k < aIndexFieldCount; ++k) {
        const TkrKeyFieldDescriptor& field = key->KeyFields(k);
        TkrSqlIndexSegmentInfo& segment = aSegmentInfo[static_cast<size_t>(k)];
        segment.FieldNo = field.FieldNumber();
        segment.Ascending = field.Ascend();
        segment.NullBehaviour = field.NullBehaviour();
        segment.siLocale = field.UsedLocaleDescriptor();
        bool ignoreCase = false;
        segment.IsTextKey = IsTextKeyField(field, ignoreCase);
        segment.IgnoreCase = ignoreCase;
    }
}

// True when some unfiltered index guarantees that rows are unique on the listed fields. Its whole
// key has to lie within the list, in whatever order: a unique key on (a) answers for the list (a,
// b), but a key on (a, b) does not answer for (a).
bool TkrSqlTableProxy::HasUniqueKeyOn(const std::vector<std::u16string>& aFieldList, bool aAcceptNulls) {
    const auto listed = [&](std::u16string_view aName) {
        return std::any_of(aFieldList.begin(), aFieldList.end(),
                           [&](const std::u16string& name) { return SameName(name, aName); });
    };
    // An in-memory external index allows duplicates.
    for (const ExternalIndex& entry : ExternalIndices)
        if (entry.Table != nullptr && entry.Table->HasUniqueKeyOn(aFieldList, aAcceptNulls)) return true;
    TkrMainIndicesDescriptor* indices = IndicesDescriptor();
    if (indices == nullptr) return false;
    const TkrFieldsDescriptor& fields = FieldsDescriptor();
    for (int32_t i = 0; i < indices->IndexCount(); ++i) {
        const TkrIndexDescriptor& index = indices->IndexDescriptor(i);
        const TkrCompKeyDescriptor* key = CompositeKey(index);
        // An index with no key fields would pass the loop below without a single comparison and
        // claim uniqueness, so it is skipped here.
        if (key == nullptr || IsFiltered(index) || key->KeyFieldCount() == 0) continue;
        // An idNull index counts only if the caller accepts NULLs, because it does not keep rows
        // with NULL keys apart.
        if (index.Dups() != idNone && !(aAcceptNulls && index.Dups() == idNull)) continue;
        bool all = true;
        for (int32_t k = 0; k < key->KeyFieldCount() && all; ++k)
            all = listed(fields.FieldDescriptor(key->KeyFields(k).FieldNumber()).Name());
        if (all) return true;
    }
    return false;
}

// Unlike HasUniqueKeyOn, order matters here: the key must start with the listed fields. It needs
// at least as many fields as the list, but just the first aStopAt are compared. For the list (a,
// b, c) and a stop of 2, the key (a, b, d) matches and the key (a, b) is too short.
bool TkrSqlTableProxy::HasKeyOn(const std::vector<std::u16string>& aFieldList, int32_t aStopAt) {
    for (const ExternalIndex& entry : ExternalIndices) {
        // An in-memory index has exactly one column, so it can match no list but one of that
        // single column.
        if (entry.Table != nullptr ? entry.Table->HasKeyOn(aFieldList, aStopAt)
                                   : aFieldList.size() == 1 && aStopAt > 0 &&
                                         SameName(entry.Columns.front(), aFieldList.front()))
            return true;
    }
    TkrMainIndicesDescriptor* indices = IndicesDescriptor();
    if (indices == nullptr) return false;
    const TkrFieldsDescriptor& fields = FieldsDescriptor();
    const auto count = static_cast<int32_t>(aFieldList.size());
    for (int32_t i = 0; i < indices->IndexCount(); ++i) {
        const TkrIndexDescriptor& index = indices->IndexDescriptor(i);
        const TkrCompKeyDescriptor* key = CompositeKey(index);
        if (key == nullptr || IsFiltered(index) || key->KeyFieldCount() < count) continue;
        bool match = true;
        for (int32_t j = 0; j < std::min(aStopAt, count) && match; ++j)
            match = SameName(fields.FieldDescriptor(key->KeyFields(j).FieldNumber()).Name(),
                             aFieldList[static_cast<size_t>(j)]);
        if (match) return true;
    }
    return false;
}

bool TkrSqlTableProxy::HasDefaultIndex() {
    TkrMainIndicesDescriptor* indices = IndicesDescriptor();
    if (indices == nullptr || indices->DefaultIndex() < 0 || indices->DefaultIndex() >= indices->IndexCount())
        return false;
    // The sequential index is not taken for a primary key. A table that has it as its default can
    // therefore still be given one by AddIndex, although DefaultIndex returns its name.
    return indices->IndexDescriptor(indices->DefaultIndex()).Name() != u"Sequential Access Index";
}

std::u16string TkrSqlTableProxy::DefaultIndex() {
    TkrMainIndicesDescriptor* indices = IndicesDescriptor();
    if (indices == nullptr || indices->DefaultIndex() < 0 || indices->DefaultIndex() >= indices->IndexCount())
        return {};
    return indices->IndexDescriptor(indices->DefaultIndex()).Name();
}

// External names are looked up first. Choosing one leaves the cursor on its own index and only
// records where ranges have to go: to fExternalIndexTable for an index table, or to the array at
// position fExternalLookup. At most one of the two is set after this.
void TkrSqlTableProxy::SetIndex(std::u16string_view aIndexName) {
    if (ExternalIndex* entry = FindExternalIndex(aIndexName)) {
        fExternalIndexTable = entry->Table.get();
        // The entry is remembered by position, since its address may change when ExternalIndices
        // grows.
        fExternalLookup = entry->Table == nullptr ? static_cast<int32_t>(entry - ExternalIndices.data()) : -1;
        if (fExternalLookup >= 0) {
            // Choosing the index anew opens the range to all keys, so a range from earlier use
            // does not linger.
            entry->RangeFirst = 0;
            entry->RangeEnd = entry->Keys.size();
        }
        CurIndex = std::u16string(aIndexName);
        return;
    }
    // While an external index is active CurIndex holds its name. Going back to an own index
    // therefore passes this test and reaches the resets below.
    if (aIndexName == CurIndex) return;
    if (const uint32_t code = OpenCursor().sbcSwitchToIndex(aIndexName, -1, false))
        throw EkrSqlDatabaseProxyException(code, u"Unable to set active index to " + Quoted(aIndexName) +
                                                     u" on table " + Quoted(FName) + u". Reason: " +
                                                     std::u16string(krcOrgMessageMarker()));
    // The state changes only once the cursor has switched. If the switch raises an error, the
    // index chosen before stays recorded.
    CurIndex = std::u16string(aIndexName);
    fExternalIndexTable = nullptr;
    fExternalLookup = -1;
}

// Limits the active index to the keys between two ends. The in-memory array is tried first, then
// an index table, and last the table's own cursor. For the cursor each end is laid out as a record
// in the record buffer and copied to a key buffer of its own.
void TkrSqlTableProxy::SetRange(const std::vector<os::Variant>& aStartValues,
                                const std::vector<os::Variant>& aEndValues, int32_t aLowCount,
                                int32_t aHighCount, bool aIncludeLowLimit, bool aIncludeHighLimit,
                                int32_t aPartialLength) {
    // The flag is up while range values are stored in the record buffer. The destructor takes it
    // down again when a SetValue raises an error on the way.
    struct InRange {
        bool& Flag;
        explicit InRange(bool& aFlag) : Flag(aFlag) { Flag = true; }
        ~InRange() { Flag = false; }
    } inRange(FInSetRange);
    if (fExternalLookup >= 0 && SetLookupRange(aStartValues, aEndValues, aLowCount, aHighCount,
                                               aIncludeLowLimit, aIncludeHighLimit, aPartialLength))
        return;
    // The array cannot serve this range, so it is turned into an index table. That sets
    // fExternalIndexTable, and the next test then passes the range on to it.
    if (fExternalLookup >= 0) MaterializeExternalLookup();
    if (fExternalIndexTable != nullptr) {
        fExternalIndexTable->SetRange(aStartValues, aEndValues, aLowCount, aHighCount, aIncludeLowLimit,
                                      aIncludeHighLimit, aPartialLength);
        return;
    }
    const int32_t segments = GetSegments();
    // Without a composite key the segment count is 0, and so are both of these. placeEnd then
    // leaves before it reads key, which is null in that case.
    const int32_t k1 = std::min(segments, aLowCount);
    const int32_t k2 = std::min(segments, aHighCount);
    // With a partial length one value more is placed than the count says. A count of 1 with a
    // partial length of 3 places two values, if the key has two fields and the caller gave both.
    const int32_t extra = aPartialLength > 0 ? 1 : 0;
    const TkrIndexDescriptor* index = FindIndex(CurIndex);
    const TkrCompKeyDescriptor* key = index != nullptr ? CompositeKey(*index) : nullptr;
    // Places the values of one end into the record buffer and answers how many stay; trailing empty values
    // and trailing NULLs after other values are dropped.
    const auto placeEnd = [&](const std::vector<os::Variant>& aValues, int32_t aCount,
                              std::vector<uint8_t>& aKeyBuffer) -> bool {
        int32_t m = aCount > 0 ? aCount + extra : 0;
        m = std::min<int32_t>(m, static_cast<int32_t>(aValues.size()));
        if (key != nullptr) m = std::min(m, key->KeyFieldCount());
        if (m <= 0) return false;
        // The buffer still holds the current record or the other end. Without clearing it, old
        // values would stay in the fields that this end does not set.
        FieldsDescriptor().InitRecord(FRecordBuffer);
        for (int32_t i = 0; i < FieldCount(); ++i) FieldNC(i)->SetFieldToNull();
        // Going backwards lets m shrink as long as the last value is blank. For (5, NULL, empty) m
        // falls from 3 to 1 and the end exists. A single empty value brings m to 0, which leaves
        // the end open, but a single NULL stays as a key to look for.
        for (int32_t i = m - 1; i >= 0; --i) {
            const os::Variant& value = aValues[static_cast<size_t>(i)];
            FieldNC(key->KeyFields(i).FieldNumber())->SetValue(value, true, false);
            if (i == m - 1 && value.IsEmptyOrNull() && !(value.IsNull() && m == 1)) --m;
        }
        if (m <= 0) return false;
        // Both ends are built in the same record buffer, so the first has to be copied away before
        // the second overwrites it.
        std::copy_n(FRecordBuffer, FRecordLen, aKeyBuffer.begin());
        return true;
    };
    const bool low = placeEnd(aStartValues, k1, KeyBuffer1);
    const bool high = placeEnd(aEndValues, k2, KeyBuffer2);
    FInSetRange = false;
    try {
        // A null key pointer tells the cursor that there is no limit on that side. The key buffers
        // must hold complete records, because the cursor is handed record images and not packed
        // keys.
        OpenCursor().sbcRangeSet(k1, aPartialLength, false, low ? KeyBuffer1.data() : nullptr,
                                 aIncludeLowLimit, k2, aPartialLength, false,
                                 high ? KeyBuffer2.data() : nullptr, aIncludeHighLimit);
    } catch (const EkrBaseException& e) {
        // Turned into the proxy's own exception type with the code kept, so callers see the same
        // type as from the calls here that return a code.
        throw EkrSqlTableProxyException(e.GetErrorCode());
    }
}

// Narrows the index to one value of its first field by using it as both ends, each included. On
// the in-memory array a NULL selects the NULL keys, while an empty value that is not NULL opens
// both ends and selects everything.
void TkrSqlTableProxy::SetRange1(const os::Variant& aValue) {
    SetRange({aValue}, {aValue}, 1, 1, true, true, 0);
}

// Clears the range where SetRange would have put it. While an external index is active, a range on
// the table's own cursor is left alone.
void TkrSqlTableProxy::ClearRange() {
    if (fExternalLookup >= 0) {
        ExternalIndex& entry = ExternalIndices[static_cast<size_t>(fExternalLookup)];
        entry.RangeFirst = 0;
        entry.RangeEnd = entry.Keys.size();
        return;
    }
    if (fExternalIndexTable != nullptr) {
        fExternalIndexTable->ClearRange();
        return;
    }
    DropRangeSpec();
    OpenCursor().sbcRangeReset();
}

// Tries to step to the next record, so the cursor must stand before the first record of the range
// when this is called. The step moves the cursor, and callers have to position it again before
// they read.
bool TkrSqlTableProxy::RangeIsEmpty() {
    fNoRecord = true;
    return OpenCursor().sbcRecordGetNext(krltNoLock, nullptr) != 0;
}

bool TkrSqlTableProxy::IndexFitsBlockSize(TkrIndexDescriptor& anIndexDescriptor) {
    // The key is measured on a copy of the table's fields, so the live dictionary never holds a foreign
    // index; whether it holds NULLs is read from the live fields, as the copy may not mark NOT NULL.
    const TkrDataDictionary& live = *OpenCursor().ac_GetDictionary();
    const auto layout = std::make_unique<TkrDataDictionary>();
    layout->AssignFieldsForRecords(live);
    const TkrIndexDescriptor& measured = layout->EnsureIndicesDescriptor().AddIndex(anIndexDescriptor);
    const TkrBaseKeyDescriptor& key = measured.KeyDescriptor();
    int64_t length = key.KeyLen();
    // Lengths above 32 are rounded up to a multiple of 4, so 33 counts as 36, while 32 and 30 stay
    // as they are.
    if (length > 32) length = (length + 3) / 4 * 4;
    const bool isRefKey = dynamic_cast<const TkrRefKeyDescriptor*>(&key) != nullptr;
    // Keys that can repeat need a record reference to tell them apart, unless the key is itself a
    // reference. With idNull just the NULL keys can repeat, so the room is needed only if the key
    // can hold NULLs.
    const bool needsRef = measured.Dups() != idNone && !isRefKey &&
                          (measured.Dups() != idNull || KeyCanContainNulls(key, live.FieldsDescriptor()));
    // The larger of two estimates counts. A key of 36 bytes with duplicates gives 4 * 36 + 60 + 32
    // = 236 against 3 * 44 + 40 = 172, so 236 is taken. The second is larger only for keys under 4
    // bytes that need no reference: for 2 bytes it is 70 against 68.
    const int64_t needed =
        std::max<int64_t>(4 * length + 60 + (needsRef ? 32 : 0), 3 * (length + (isRefKey ? 0 : 8)) + 40);
    // The result must stay below the block size; a key that needs exactly that much is refused.
    return needed < live.FilesDescriptor().FileDescriptor(0).UsableBlockSize();
}

// The add writes the keys of the rows the table holds (sorted, bottom-up) and takes itself back when that
// fails (a key violation of a unique index among them).
void TkrSqlTableProxy::AddAndBuildIndex(TkrIndexDescriptor& aIndex, bool aDefault) {
    if (const uint32_t code = TableCursor().stcAddIndex(aIndex, aDefault))
        throw EkrSqlTableProxyException(code);
}

// Shared by both AddIndex overloads. AddAndSetIndex answers false for the same condition, so its
// caller can go on without the index.
void TkrSqlTableProxy::RaiseTooWide(std::u16string_view aName) const {
    throw EkrSqlProxyException(u"Failed to add index " + Quoted(aName) + u" to table " + Quoted(FName) +
                               u". The key definition is too wide to fit in the current table page size");
}

// Builds the descriptor on its own, checks it and only then hands it to the table. The checks come
// first, so a refused name, a second primary key or a key that is too wide leaves the table as it
// was.
void TkrSqlTableProxy::AddIndex(std::u16string_view aName, TkrIndexDups aDups, bool aDefault,
                                const std::vector<TkrIndexFieldDef>& aColumnList,
                                std::u16string_view aIndexProperty) {
    if (FIsReadOnly) throw EkrSqlTableProxyException(DBIERR_TABLEREADONLY);
    // A constraint name may occur once per table, since IndexNameByProperty returns the first
    // index that carries it and a second one could not be reached.
    if (!aIndexProperty.empty() && !IndexNameByProperty(aIndexProperty, true).empty())
        throw EkrInternalSQLException(u"Constraint name already in use: " + Quoted(aIndexProperty));
    if (aDefault && HasDefaultIndex())
        throw EkrInternalSQLException(u"Table " + FName + u" already has a primary key");
    std::unique_ptr<TkrIndexDescriptor> index = TkrIndexDescriptor::CreateStandalone(IndexCount(), aName, 0);
    index->SetDups(aDups);
    // The cast is unchecked and relies on CreateStandalone making a composite key.
    auto& key = static_cast<TkrCompKeyDescriptor&>(index->KeyDescriptor());
    for (const TkrIndexFieldDef& def : aColumnList) {
        switch (def.DescriptorTypeNeeded()) {
            case kfdtPlain: {
                TkrKeyFieldDescriptor& field = key.Add(def.ifdFieldIndex);
                field.SetAscend(!def.ifdDescending);
                field.SetNullBehaviour(def.ifdNullBehaviour);
                break;
            }
            case kfdtSimpleText: {
                // The class info passed to Add decides which kind of key field is made, and the
                // cast depends on it. Change the two together, here and in the extended case
                // below.
                auto& field = static_cast<TkrTextKeyFieldDescriptor&>(
                    key.Add(def.ifdFieldIndex, &TkrTextKeyFieldDescriptor::ClassInfo));
                field.SetAscend(!def.ifdDescending);
                field.SetNullBehaviour(def.ifdNullBehaviour);
                field.SetIgnoreCase(def.ifdIgnoreCase);
                break;
            }
            case kfdtExtendedText: {
                auto& field = static_cast<TkrExtTextKeyFieldDescriptor&>(
                    key.Add(def.ifdFieldIndex, &TkrExtTextKeyFieldDescriptor::ClassInfo));
                field.SetAscend(!def.ifdDescending);
                field.SetIgnoreCase(def.ifdIgnoreCase);
                field.SetNullBehaviour(def.ifdNullBehaviour);
                // A locale descriptor is attached only if the definition asks for something
                // special. Locale 0 or the system default without flags gets none, but locale 0
                // with ifdIgnoreWidth set does.
                if ((def.ifdLocale != 0 && def.ifdLocale != krLocaleSystemDefault) || def.ifdIgnoreKanaType ||
                    def.ifdIgnoreNonSpace || def.ifdIgnoreSymbols || def.ifdIgnoreWidth ||
                    def.ifdUseStringSort) {
                    TkrLocaleDescriptor& locale = field.AddLocaleDescriptor();
                    locale.SetLocale(def.ifdLocale);
                    locale.SetIgnoreKanaType(def.ifdIgnoreKanaType);
                    locale.SetIgnoreNonSpace(def.ifdIgnoreNonSpace);
                    locale.SetIgnoreSymbols(def.ifdIgnoreSymbols);
                    locale.SetIgnoreWidth(def.ifdIgnoreWidth);
                    locale.SetUseStringSort(def.ifdUseStringSort);
                }
                break;
            }
        }
    }
    if (!aIndexProperty.empty()) index->SetConstraintName(aIndexProperty);
    // Has to come before the add, which already writes the keys of all existing rows.
    if (!IndexFitsBlockSize(*index)) RaiseTooWide(aName);
    AddAndBuildIndex(*index, aDefault);
}

// Makes an index from column names alone and derives the kind of each key field from the column's
// type. BuildExternalIndexTable uses this form for its index tables.
void TkrSqlTableProxy::AddIndex(std::u16string_view aName, const std::vector<std::u16string>& aColumnList,
                                TkrIndexDups aDups, bool aDefault, bool aCaseInsensitive) {
    if (aDefault && HasDefaultIndex())
        throw EkrInternalSQLException(u"Table " + FName + u" already has a primary key");
    // An own index of the same name is replaced, not reported as a conflict. This happens before
    // the new number is taken from IndexCount, which therefore no longer counts the old index.
    if (FindIndex(aName) != nullptr) TableCursor().stcDropIndex(aName, -1);
    std::unique_ptr<TkrIndexDescriptor> index = TkrIndexDescriptor::CreateStandalone(IndexCount(), aName, 0);
    index->SetDups(aDups);
    auto& key = static_cast<TkrCompKeyDescriptor&>(index->KeyDescriptor());
    for (const std::u16string& column : aColumnList) {
        TkrSqlFieldProxy* field = FieldByName(column);
        if (field == nullptr)
            throw EkrInternalSQLException(u"Error in AddIndex list. Unknown column:" + column);
        switch (field->GetRealType()) {
            case krtBlob:
            case krtBlobMemo:
            case krtBlobGraphic:
            case krtByteArray:
            case krtBlobWideMemo:
                // Large object and byte array columns are left out of the key without an error.
                // The key can thus have fewer fields than the list: (a, memo) gives a key on a
                // alone.
                break;
            case krtChar:
            case krtWideChar:
            case krtShortString:
            case krtNullString:
            case krtWideString:
                // Text columns take the case rule from the caller and keep the key field's initial
                // direction and NULL handling. Other columns have both set explicitly below.
                static_cast<TkrTextKeyFieldDescriptor&>(
                    key.Add(field->Index(), &TkrTextKeyFieldDescriptor::ClassInfo))
                    .SetIgnoreCase(aCaseInsensitive);
                break;
            default: {
                TkrKeyFieldDescriptor& keyField = key.Add(field->Index());
                keyField.SetAscend(true);
                keyField.SetNullBehaviour(nbTop);
            }
        }
    }
    if (!IndexFitsBlockSize(*index)) RaiseTooWide(aName);
    AddAndBuildIndex(*index, false);
}

// Reports a key that is too wide by returning false and leaves the active index unchanged. Unlike
// the AddIndex overloads it can be called again with the same name, which then just activates the
// index.
bool TkrSqlTableProxy::AddAndSetIndex(TkrIndexDescriptor& IndexDescriptor) {
    if (!IndexFitsBlockSize(IndexDescriptor)) return false;
    // An index that already has this name is used as it stands, without comparing its definition.
    // Callers must not use one name for different keys.
    if (FindIndex(IndexDescriptor.Name()) == nullptr) AddAndBuildIndex(IndexDescriptor, true);
    SetIndex(IndexDescriptor.Name());
    return true;
}

// Collects the names of indexes that can serve a search on one field, external ones first and then
// the table's own. The list is emptied at the start, so the returned count covers this call alone.
int32_t TkrSqlTableProxy::IndexesOnField(TkrSqlFieldProxy* F, bool MustBeCaseInsensitive, bool MustHaveNulls,
                                         bool MustSupportRangeIntervals,
                                         std::vector<std::u16string>& IndexRefs) {
    IndexRefs.clear();
    for (const ExternalIndex& entry : ExternalIndices) {
        if (entry.Table == nullptr) {
            // A key on one integer column: ascending, NULLs first, no case to ignore.
            if (!MustBeCaseInsensitive && SameName(entry.Columns.front(), F->Name()))
                IndexRefs.push_back(entry.Name);
            continue;
        }
        // The index table has a field object of its own for the column, with its own position. The
        // search there must use that one and not F.
        if (TkrSqlFieldProxy* field = entry.Table->FieldByName(F->Name())) {
            std::vector<std::u16string> found;
            entry.Table->IndexesOnField(field, MustBeCaseInsensitive, MustHaveNulls,
                                        MustSupportRangeIntervals, found);
            IndexRefs.insert(IndexRefs.end(), found.begin(), found.end());
        }
    }
    TkrMainIndicesDescriptor* indices = IndicesDescriptor();
    const TkrLocaleDescriptor* fieldLocale = F->Descriptor()->LocaleDescriptor();
    // 0 stands for a column without a locale descriptor. The key's locale is reduced to a number
    // in the same way below, so the two can be compared.
    const uint32_t wantedLocale = fieldLocale != nullptr ? fieldLocale->Locale() : 0;
    for (int32_t i = 0; indices != nullptr && i < indices->IndexCount(); ++i) {
        const TkrIndexDescriptor& index = indices->IndexDescriptor(i);
        const TkrCompKeyDescriptor* key = CompositeKey(index);
        if (key == nullptr || IsFiltered(index) || key->KeyFieldCount() == 0) continue;
        const TkrKeyFieldDescriptor& first = key->KeyFields(0);
        // An index helps only if the field comes first in its key: an index on (b, a) is sorted by
        // b and cannot narrow a search on a.
        if (first.FieldNumber() != F->Index()) continue;
        bool ignoreCase = false;
        const bool isText = IsTextKeyField(first, ignoreCase);
        if (MustBeCaseInsensitive && !(isText && ignoreCase)) continue;
        // An index that filters out NULLs cannot serve a search that needs them, and one that
        // filters out everything else is of no use to a search for values.
        if (first.NullBehaviour() == (MustHaveNulls ? nbFilterNull : nbFilterNonNull)) continue;
        const TkrLocaleDescriptor* used = isText ? first.UsedLocaleDescriptor() : nullptr;
        const uint32_t keyLocale = used != nullptr ? used->Locale() : 0;
        // Which letters count as equal apart from case depends on the locale, so a search that
        // ignores case needs a key with the column's own locale.
        if (MustBeCaseInsensitive && keyLocale != wantedLocale) continue;
        // A key that keeps case but sorts by a locale may order text differently from a plain
        // comparison. It stays usable for equality but not for intervals.
        if (MustSupportRangeIntervals && isText && !ignoreCase && keyLocale != 0) continue;
        // A key that ignores case orders 'B' after 'a': no range of a comparison that keeps case.
        if (MustSupportRangeIntervals && isText && ignoreCase && !MustBeCaseInsensitive) continue;
        if (!MustHaveNulls) {
            bool filtersNulls = false;
            for (int32_t k = 0; k < key->KeyFieldCount() && !filtersNulls; ++k)
                filtersNulls = key->KeyFields(k).NullBehaviour() == nbFilterNull;
            // The first candidate that filters NULL keys ends the scan with what was found.
            if (filtersNulls) break;
        }
        IndexRefs.push_back(index.Name());
    }
    return static_cast<int32_t>(IndexRefs.size());
}

// Works on the table's own indexes. External indexes are taken away by RemoveExternalIndices, all
// at once.
void TkrSqlTableProxy::DeleteIndex(std::u16string_view aIndexName) {
    if (const uint32_t code = TableCursor().stcDropIndex(aIndexName, -1))
        throw EkrSqlTableProxyException(code);
}

namespace {

// The integer kinds an in-memory external index keys exactly as an index table's key would.
bool IsLookupKeyType(TkrFieldType aType) { return IsIntegerType(aType) && aType != krtRecRev; }

// Puts NULL before every value and treats two NULLs as equal: NULL comes before -5, and neither of
// two NULLs comes before the other. The sort and the range searches both use this order, so they
// must keep sharing this function.
bool KeyBefore(bool aNullA, int64_t aA, bool aNullB, int64_t aB) {
    if (aNullA != aNullB) return aNullA;
    return !aNullA && aA < aB;
}

}  // namespace

// Gives the table an index it lacks, as a sorted array for a small integer column or else as a
// separate index table. It returns false if an external index is not possible or an existing key
// already serves; a name in use or an unknown column raises an error.
bool TkrSqlTableProxy::AddExternalIndex(std::u16string_view aName,
                                        const std::vector<std::u16string>& aColumnList, bool aInMemory) {
    if (IndexExists(aName))
        throw EkrInternalSQLException(u"An index named " + std::u16string(aName) +
                                      u" already exists on this table");
    // The order of these tests matters: the empty list is ruled out before front() is read. A
    // unique key on the first column alone is enough to refuse, as it already leads to at most one
    // row per value, NULLs aside.
    if (aColumnList.empty() || aColumnList.size() > 3 || HasKeyOn(aColumnList, 2) ||
        HasUniqueKeyOn({aColumnList.front()}, true))
        return false;
    for (const std::u16string& column : aColumnList)
        if (FieldByName(column) == nullptr)
            throw EkrInternalSQLException(u"Error in AddIndex list. Unknown column:" + column);
    TkrSqlFieldProxy* key = FieldByName(aColumnList.front());
    // The array stores 64-bit integers and one column, so everything else goes to an index table.
    // Both type queries must agree, so that the value read has the type the column is stored with.
    if (aInMemory && aColumnList.size() == 1 && key->GetType() == key->GetRealType() &&
        IsLookupKeyType(key->GetRealType()) && !key->IsBlob() && GetRecordCount() <= kExternalLookupRows) {
        ExternalIndex entry;
        entry.Name = std::u16string(aName);
        entry.Columns = aColumnList;
        entry.LookupField = key->Index();
        InImplicitTransaction([&] {
            Iterate(
                [&](void*) {
                    // The value is 0 for a NULL, but the flag decides: KeyBefore does not look at
                    // the value when Null is set, so a real 0 is not confused with it.
                    const bool null = key->IsNull();
                    entry.Keys.push_back({null, null ? 0 : key->GetValue().AsInt64(), GetCurrentRecordID()});
                    return true;
                },
                nullptr, false, false);
        });
        // Stable, so rows with equal keys keep the order of the scan. Values 5, NULL, 5 in records
        // 1, 2, 3 end up as records 2, 1, 3.
        std::stable_sort(entry.Keys.begin(), entry.Keys.end(),
                         [](const ExternalLookupKey& aA, const ExternalLookupKey& aB) {
                             return KeyBefore(aA.Null, aA.Value, aB.Null, aB.Value);
                         });
        entry.RangeEnd = entry.Keys.size();
        ExternalIndices.push_back(std::move(entry));
        return true;
    }
    // The table is built completely before an entry is added, so an error while building leaves
    // ExternalIndices unchanged.
    std::unique_ptr<TkrSqlTableProxy> indexTable = BuildExternalIndexTable(aName, aColumnList);
    ExternalIndex entry;
    entry.Name = std::u16string(aName);
    entry.Table = std::move(indexTable);
    entry.Columns = aColumnList;
    ExternalIndices.push_back(std::move(entry));
    return true;
}

// Makes a temporary table of the key columns plus a record number and puts an ordinary index on
// it. The rows come from a scan of this table, or from aKeys if given, which works for a single
// column only.
std::unique_ptr<TkrSqlTableProxy> TkrSqlTableProxy::BuildExternalIndexTable(
    std::u16string_view aName, const std::vector<std::u16string>& aColumnList,
    const std::vector<ExternalLookupKey>* aKeys) {
    std::vector<TkrSqlFieldProxy*> sources;
    TkrSqlFieldDefList defs;
    for (const std::u16string& column : aColumnList) {
        TkrSqlFieldProxy* field = FieldByName(column);
        if (field == nullptr)
            throw EkrInternalSQLException(u"Error in AddIndex list. Unknown column:" + column);
        sources.push_back(field);
        const std::u16string name = field->Name();
        TkrSqlFieldDefArgs args;
        args.aName = name;
        args.aType = field->GetRealType();
        args.aUnit = field->GetSize();
        args.aDec = field->GetDecimals();
        defs.AddField(args, krSqlCopiedLocale(*field->Descriptor()));
    }
    TkrSqlFieldDefArgs record;
    // Links each index row back to its row in the table. It is added last, and the code below
    // finds it by that position.
    record.aName = u"$$REC#";
    record.aType = krtInt64;
    record.aUnit = 8;
    defs.AddField(record);
    std::unique_ptr<TkrSqlTableProxy> indexTable = FDataBase->CreateTemporaryTableWithoutIndex(this, defs);
    try {
        TkrSqlRecordCopier copier(false, false);
        for (size_t i = 0; i < sources.size(); ++i)
            copier.Add(sources[i], indexTable->FieldNC(static_cast<int32_t>(i)));
        TkrSqlFieldProxy* recordField = indexTable->FieldNC(indexTable->FieldCount() - 1);
        InImplicitTransaction([&] {
            indexTable->BeginBatchPostMode();
            try {
                // The array already holds value and record number, so this table is not read
                // again. NULL keys are written as NULL and not as the 0 kept beside them.
                if (aKeys != nullptr) {
                    TkrSqlFieldProxy* keyField = indexTable->FieldNC(0);
                    for (const ExternalLookupKey& key : *aKeys) {
                        indexTable->Insert();
                        keyField->SetValue(key.Null ? os::Variant::Null() : os::Variant(key.Value));
                        recordField->SetValue(os::Variant(key.RecordID));
                        indexTable->Post();
                    }
                } else {
                    Iterate(
                        [&](void*) {
                            indexTable->Insert();
                            copier.Execute();
                            recordField->SetValue(os::Variant(GetCurrentRecordID()));
                            indexTable->Post();
                            return true;
                        },
                        nullptr, false, false);
                }
            } catch (...) {
                // Batch mode has to end on the failing path too before the error moves on. The
                // normal path ends it after the last row.
                indexTable->EndBatchPostMode(false);
                throw;
            }
            indexTable->EndBatchPostMode(false);
        });
        // Added after the rows are in, so the keys are written in one sorted pass. Duplicates are
        // allowed because the column can repeat values.
        indexTable->AddIndex(aName, aColumnList, idAll, false, false);
        indexTable->SetIndex(aName);
    } catch (...) {
        // The table was created with this proxy as its owner. It is detached before the pointer
        // destroys it, as RemoveExternalIndices also does.
        indexTable->SetOwner(nullptr);
        throw;
    }
    return indexTable;
}

// Replaces the active in-memory array with an index table of the same name. It may be called only
// while fExternalLookup names an entry: -1 becomes a huge position, and at() throws. A range set
// on the array is not carried over; SetRange sets a new one right after.
TkrSqlTableProxy& TkrSqlTableProxy::MaterializeExternalLookup() {
    ExternalIndex& entry = ExternalIndices.at(static_cast<size_t>(fExternalLookup));
    // The rows the array was made from, not the table as it is now.
    entry.Table = BuildExternalIndexTable(entry.Name, entry.Columns, &entry.Keys);
    // The keys go only after the table exists. If building it raises an error, the array is still
    // there and still active.
    entry.Keys.clear();
    fExternalLookup = -1;
    fExternalIndexTable = entry.Table.get();
    return *entry.Table;
}

// Sets the range of the active array by binary search for both ends. It returns false when it
// cannot serve the request, and SetRange then turns the array into an index table.
bool TkrSqlTableProxy::SetLookupRange(const std::vector<os::Variant>& aStartValues,
                                      const std::vector<os::Variant>& aEndValues, int32_t aLowCount,
                                      int32_t aHighCount, bool aIncludeLowLimit, bool aIncludeHighLimit,
                                      int32_t aPartialLength) {
    // A partial length compares the beginning of a text, which has no meaning for integer keys
    // held in an array.
    if (aPartialLength > 0) return false;
    ExternalIndex& entry = ExternalIndices[static_cast<size_t>(fExternalLookup)];
    TkrSqlFieldProxy& field = *FieldNC(entry.LookupField);
    // An end's key as the index table's field would hold it: the value stored into the column (in the
    // record buffer, which is given back) and read again. False for an open end.
    std::vector<uint8_t>& saved = FLookupSaved;
    saved.assign(FRecordBuffer, FRecordBuffer + FRecordLen);
    // Puts the record buffer back on every way out, also when SetValue raises an error for a value
    // that does not fit. The caller's current record must not change through setting a range.
    struct Restore {
        std::vector<uint8_t>& Saved;
        uint8_t* Buffer;
        ~Restore() { std::copy(Saved.begin(), Saved.end(), Buffer); }
    } restore{saved, FRecordBuffer};
    const auto keyOf = [&](const std::vector<os::Variant>& aValues, int32_t aCount, bool& aNull,
                           int64_t& aValue) {
        // The key has one column, so the first value is all that matters, and a count above 1
        // makes no difference.
        if (aCount <= 0 || aValues.empty()) return false;
        const os::Variant& value = aValues.front();
        // An empty value opens the end; NULL is a key of its own.
        if (value.IsEmptyOrNull() && !value.IsNull()) return false;
        // Storing and reading back turns the value into what the column would hold, so the search
        // compares like with like.
        field.SetValue(value, true, false);
        aNull = field.IsNull();
        aValue = aNull ? 0 : field.GetValue().AsInt64();
        return true;
    };
    bool lowNull = false, highNull = false;
    int64_t low = 0, high = 0;
    const bool hasLow = keyOf(aStartValues, aLowCount, lowNull, low);
    const bool hasHigh = keyOf(aEndValues, aHighCount, highNull, high);
    // Finds the first key inside the range. For the keys NULL, 3, 5, 5, 8 and a low end of 5, the
    // result is position 2 if 5 is included and 4 if not.
    const auto first =
        std::partition_point(entry.Keys.begin(), entry.Keys.end(), [&](const ExternalLookupKey& k) {
            // An open low end starts at the very first key, so NULL keys are part of the range.
            if (!hasLow) return false;
            return aIncludeLowLimit ? KeyBefore(k.Null, k.Value, lowNull, low)
                                    : !KeyBefore(lowNull, low, k.Null, k.Value);
        });
    // Searching from first onwards keeps the end from falling before the start. With the keys
    // above, low 8 and high 3 give 4 for both, an empty range. For 5 to 5, both included, the
    // result is 4, which leaves positions 2 and 3.
    const auto end = std::partition_point(first, entry.Keys.end(), [&](const ExternalLookupKey& k) {
        if (!hasHigh) return true;
        return aIncludeHighLimit ? !KeyBefore(highNull, high, k.Null, k.Value)
                                 : KeyBefore(k.Null, k.Value, highNull, high);
    });
    entry.RangeFirst = static_cast<size_t>(first - entry.Keys.begin());
    // RangeEnd is one past the last key, so equal positions mean that no key is in the range.
    entry.RangeEnd = static_cast<size_t>(end - entry.Keys.begin());
    return true;
}

// Drops all external indexes in both forms. CurIndex keeps its value, so if an external index was
// active, an own index has to be chosen with SetIndex before index-dependent calls such as
// GetSegments give a useful answer.
void TkrSqlTableProxy::RemoveExternalIndices() {
    // The list is moved out first, so the proxy no longer refers to any entry while the index
    // tables are being destroyed.
    std::vector<ExternalIndex> indexes = std::move(ExternalIndices);
    ExternalIndices.clear();
    fExternalLookup = -1;
    for (ExternalIndex& entry : indexes) {
        if (entry.Table == nullptr) continue;
        entry.Table->SetOwner(nullptr);
        entry.Table.reset();
    }
    // Pointed into one of the tables just destroyed, so it must not outlive this call.
    fExternalIndexTable = nullptr;
}

}  // namespace kr
