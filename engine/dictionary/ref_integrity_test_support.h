/*
 * Runs the referential-integrity engines against in-memory records and gives refused operations a
 * real undo. A test describes a table with NewTable and AddReference, hands the dictionary to
 * FakeRiDatabase::AddTable and works through cursors opened on it. Insert, Modify and Delete go
 * through Run, which tells the handler before and after the change; the engines reach other tables
 * through further cursors on the same database. The cursors of a database write to one journal, so
 * refusing an outer operation also undoes what inner ones changed. Cursors hold references to the
 * database and the table, so the database must outlive them.
 */
#pragma once
// Test fixture of the referential-integrity engine tests: an in-memory database of tables and cursors
// that behave, for the engines, as the server's table cursors do. A table is a dictionary (or a table
// nested in one) with records by reference number. A cursor orders the records by its current index with
// the real key engines, keeps a range, reads, modifies and deletes through record operations that tell
// the cursor's own referential-integrity handler before and after, and undoes a refused operation with
// everything its actions changed (as a nested transaction level does). Failures can be injected. Only
// the tests include it.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/dictionary/ascii_names.h"
#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/default_value_engines.h"
#include "engine/dictionary/engine_cursor.h"
#include "engine/dictionary/key_descriptors.h"
#include "engine/dictionary/key_engine_base.h"
#include "engine/dictionary/ref_integrity_descriptors.h"
#include "engine/dictionary/ref_integrity_engines.h"
#include "engine/foundation/errors.h"
#include "platform/variant.h"

namespace kr::testing {

// Records is keyed by reference number, so a walk over it goes in ascending order of that number.
// Descriptor is borrowed and must live as long as the table.
struct FakeRiTable {
    std::u16string Name;
    TkrBaseTableDescriptor* Descriptor;
    std::map<int64_t, std::vector<uint8_t>> Records;
    // The last number given out. Insert increments first, so its records start at 1 and 0 can
    // stand for "no current record". An insert refused after the change does not give its number
    // back.
    int64_t NextRefNr = 0;

    TkrFieldsDescriptor& Fields() const { return Descriptor->FieldsDescriptor(); }
    std::vector<uint8_t> NewRecord() const {
        std::vector<uint8_t> record(static_cast<size_t>(Fields().RecordLength()));
        Fields().InitRecord(record.data());
        return record;
    }
    // A record with the values in field order (Null() for null).
    std::vector<uint8_t> Record(std::initializer_list<os::Variant> aValues) const {
        std::vector<uint8_t> record = NewRecord();
        // Values go by position from field 0: two values set fields 0 and 1, and field 2 stays as
        // InitRecord left it.
        int32_t field = 0;
        for (const os::Variant& value : aValues)
            Fields().SetFieldByIndexAsVariant(record.data(), field++, value);
        return record;
    }
    // Throws std::out_of_range when the record is gone, so a test that expects a deletion has to
    // look in Records instead.
    os::Variant Value(int64_t aRefNr, int32_t aField) const {
        return Fields().GetFieldByIndexAsVariant(Records.at(aRefNr).data(), aField);
    }
};

class FakeRiCursor;

// Holds tables and dictionaries by unique_ptr, so references handed out and the table pointers in
// the journal stay valid while the vectors grow.
class FakeRiDatabase {
  public:
    // A root table (the dictionary is the database's); nested tables are added by their full name.
    FakeRiTable& AddTable(std::unique_ptr<TkrDataDictionary> aDictionary) {
        TkrDataDictionary& dictionary = *aDictionary;
        dictionary.CheckValid(true);
        // The dictionary is read-only from here on, so its indices and references have to be added
        // before this call.
        dictionary.MakeReadOnly();
        Dictionaries.push_back(std::move(aDictionary));
        return AddTable(dictionary.BaseName(), dictionary);
    }
    FakeRiTable& AddTable(std::u16string_view aFullName, TkrBaseTableDescriptor& aDescriptor) {
        Tables.push_back(
            std::make_unique<FakeRiTable>(FakeRiTable{std::u16string(aFullName), &aDescriptor, {}, 0}));
        return *Tables.back();
    }
    // By full name; "." parts of a nested path name the table before them.
    FakeRiTable* Find(std::u16string_view aName) {
        std::u16string name(aName);
        // Erasing two of the three characters keeps the second colon: "Orders:.:Items" becomes
        // "Orders:Items". The search starts again after each cut, so "a:.:.:b" ends as "a:b".
        for (size_t at; (at = name.find(u":.:")) != std::u16string::npos;) name.erase(at, 2);
        for (auto& table : Tables)
            if (krSameAsciiNames(table->Name, name)) return table.get();
        return nullptr;
    }
    std::unique_ptr<FakeRiCursor> Open(std::u16string_view aName);

    // Changes in order, each with the record as it was before (none: the record was new).
    struct Change {
        FakeRiTable* Table;
        int64_t RefNr;
        std::optional<std::vector<uint8_t>> Before;
    };
    // A finished operation leaves its entries here, since an enclosing operation may still be
    // refused and need them for its own rollback.
    void Log(FakeRiTable& aTable, int64_t aRefNr, std::optional<std::vector<uint8_t>> aBefore) {
        Journal.push_back({&aTable, aRefNr, std::move(aBefore)});
    }
    // Goes from the newest entry back, so a record changed twice ends with its oldest content:
    // after A, B, C first B returns and then A. Entries below aMark belong to earlier or enclosing
    // operations and stay.
    void RollBack(size_t aMark) {
        while (Journal.size() > aMark) {
            Change& change = Journal.back();
            if (change.Before)
                change.Table->Records[change.RefNr] = *change.Before;
            else
                change.Table->Records.erase(change.RefNr);
            Journal.pop_back();
        }
    }

    std::vector<std::unique_ptr<TkrDataDictionary>> Dictionaries;
    std::vector<std::unique_ptr<FakeRiTable>> Tables;
    std::vector<Change> Journal;
    // Goes up in a cursor's constructor and down in its destructor, so it shows whether the
    // engines have let go of their cursors.
    int OpenCursors = 0;
    int Modifies = 0;
    // Counts cursors that OpenOn delivered; those a test opens with Open are not included.
    int Opens = 0;
    bool Corrupted = false;
    uint32_t FailOpen = 0;       // answered by riCursorOpen / riDuplicate
    uint32_t FailExistence = 0;  // answered by RecordGetNext without data
    // Names as riCursorOpen received them, before the lookup, so a name that leads to no table is
    // recorded too.
    std::vector<std::u16string> OpenedNames;
};

class FakeRiCursor final : public TkrCursor {
  public:
    FakeRiCursor(FakeRiDatabase& aDatabase, FakeRiTable& aTable) : fDatabase(aDatabase), fTable(aTable) {
        ++fDatabase.OpenCursors;
        // The empty name selects index 0, so the cursor has an order before the handler is created
        // with it.
        SwitchToIndex(u"", 0, false);
        fHandler = TkrRefIntegrityHandler::CreateFor(*fTable.Descriptor, *this);
    }
    ~FakeRiCursor() {
        // The handler was created with this cursor, so it goes first, while the cursor is still
        // whole and before the count drops.
        fHandler.reset();
        --fDatabase.OpenCursors;
    }

    FakeRiTable& Table() const { return fTable; }
    TkrRefIntegrityHandler* Handler() const { return fHandler.get(); }
    bool NestedTransactions() const { return fNested; }
    const Ref<IkrRequestCloseHandler>& RequestCloseHandler() const { return fRequestClose; }

    // Record operations as the server's cursor runs them: the handler is told before and after; a
    // refusal (or a raised error, whose code is answered) undoes the operation and its actions.
    uint32_t Insert(const std::vector<uint8_t>& aRecord, int64_t* aRefNr = nullptr) {
        // The first notification carries number 0, as none is assigned yet. The lambda then sets
        // args.RefNr, and because Run holds args by reference, the second notification carries the
        // real number.
        TkrRecordNotification args{krltNoLock, aRecord.data(), nullptr, false, 0};
        const size_t mark = fDatabase.Journal.size();
        return Run(krRecordInsertAction, args, mark, [&] {
            args.RefNr = ++fTable.NextRefNr;
            fTable.Records[args.RefNr] = aRecord;
            fDatabase.Log(fTable, args.RefNr, std::nullopt);
            if (aRefNr != nullptr) *aRefNr = args.RefNr;
        });
    }
    uint32_t Modify(int64_t aRefNr, const std::vector<uint8_t>& aRecord) {
        // A copy, because args points into it and the stored record is overwritten while the
        // handler still needs the old content.
        const std::vector<uint8_t> old = fTable.Records.at(aRefNr);
        TkrRecordNotification args{krltNoLock, aRecord.data(), old.data(), true, aRefNr};
        ++fDatabase.Modifies;
        // The journal size is taken before the first notification, so changes made by actions that
        // run ahead of the record's own change are undone as well.
        return Run(krRecordModifyAction, args, fDatabase.Journal.size(), [&] {
            fDatabase.Log(fTable, aRefNr, old);
            fTable.Records[aRefNr] = aRecord;
        });
    }
    uint32_t Delete(int64_t aRefNr) {
        const std::vector<uint8_t> old = fTable.Records.at(aRefNr);
        TkrRecordNotification args{krltNoLock, nullptr, old.data(), false, aRefNr};
        return Run(krRecordDeleteAction, args, fDatabase.Journal.size(), [&] {
            fDatabase.Log(fTable, aRefNr, old);
            fTable.Records.erase(aRefNr);
        });
    }

    // IkrEngineCursor
    TkrBaseTableDescriptor& ecTableDescriptor() override { return *fTable.Descriptor; }
    std::u16string ecFullName() override { return fTable.Name; }
    std::u16string ecUserName() override { return u"Tester"; }
    uint32_t sbcBlobGetLength(int32_t, int64_t, uint32_t&, bool) override { return DBIERR_NOTSUPPORTED; }
    uint32_t sbcBlobRead(int32_t, int64_t, uint32_t, uint32_t, std::vector<uint8_t>&, bool) override {
        return DBIERR_NOTSUPPORTED;
    }
    uint32_t sbcBlobCreate(int32_t, int64_t&) override { return DBIERR_NOTSUPPORTED; }
    uint32_t sbcBlobWrite(int32_t, int64_t, uint32_t, uint32_t, const uint8_t*) override {
        return DBIERR_NOTSUPPORTED;
    }
    uint32_t sbcBlobDelete(int32_t, int64_t) override { return DBIERR_NOTSUPPORTED; }
    uint32_t sbcBlobCopyPrim(IkrEngineCursor&, int32_t, int64_t, int32_t, int64_t&, uint32_t) override {
        return DBIERR_NOTSUPPORTED;
    }
    uint32_t sbcAutoIncGet() override { return 0; }
    uint32_t sbcAutoIncSetDirect(uint32_t) override { return 0; }

    // IkrRefIntegrityCursor
    void RequestNestedTransactions() override { fNested = true; }
    std::u16string sbcGetRootName() override { return fTable.Name.substr(0, fTable.Name.find(u':')); }
    // Gives a new cursor on the same table; index, range and position of this one are not carried
    // over.
    uint32_t riDuplicate(TkrRefIntegrityCursorPtr& aCursor) override { return OpenOn(&fTable, aCursor); }
    uint32_t riCursorOpen(std::u16string_view aTableName, TkrRefIntegrityCursorPtr& aCursor) override {
        fDatabase.OpenedNames.emplace_back(aTableName);
        FakeRiTable* table = fDatabase.Find(aTableName);
        if (table == nullptr) return EkrBaseException::krSetMessage(DBIERR_NOSUCHTABLE, u"");
        return OpenOn(table, aCursor);
    }
    // A successful switch drops the range, whose keys were built by the previous key engine. A
    // failed one leaves engine and range as they were. The order itself changes at the next
    // SetToBegin.
    uint32_t SwitchToIndex(std::u16string_view aIndexName, int32_t, bool) override {
        const TkrMainIndicesDescriptor* indices = fTable.Descriptor->IndicesDescriptor();
        const int32_t number = aIndexName.empty() ? 0 : fTable.Descriptor->GetIndexFromName(aIndexName);
        if (indices == nullptr || number < 0 || number >= indices->IndexCount()) return DBIERR_NOSUCHINDEX;
        fKeyEngine = TkrBaseKeyEngine::CreateFor(indices->IndexDescriptor(number).KeyDescriptor());
        fRangeCount = 0;
        return 0;
    }
    // Both key buffers are read as whole records, from which Key builds the limits, so the
    // caller's buffers may go afterwards. The first field count applies to both ends; 0 means no
    // range. SetToBegin has to follow for the range to shape the order.
    uint32_t RangeSet(int32_t aFieldCount1, int32_t, bool, uint8_t* aKeyData1, bool, int32_t, int32_t, bool,
                      uint8_t* aKeyData2, bool) override {
        fRangeLow = Key(aKeyData1);
        fRangeHigh = Key(aKeyData2);
        fRangeCount = aFieldCount1;
        return 0;
    }
    uint32_t CompareKeys(int32_t aFieldCount, int32_t, bool, uint8_t* aKeyData1, bool, uint8_t* aKeyData2,
                         int8_t& aResult) override {
        aResult = static_cast<int8_t>(
            fKeyEngine->CompareKey(Key(aKeyData1).data(), Key(aKeyData2).data(), aFieldCount, 0));
        return 0;
    }
    // Takes a snapshot of the numbers in range. The sort is stable and Records ascends, so records
    // with equal keys stay in order of their numbers. Position -1 lets the first RecordGetNext
    // land on entry 0.
    uint32_t SetToBegin() override {
        fOrder.clear();
        for (const auto& [refNr, record] : fTable.Records)
            if (InRange(record.data())) fOrder.push_back(refNr);
        std::stable_sort(fOrder.begin(), fOrder.end(), [&](int64_t a, int64_t b) {
            return fKeyEngine->CompareKey(Key(fTable.Records.at(a).data()).data(),
                                          Key(fTable.Records.at(b).data()).data()) < 0;
        });
        fPosition = -1;
        fCurrent = 0;
        return 0;
    }
    uint32_t RecordGet(TkrLockType, uint8_t* aData) override {
        const auto at = fTable.Records.find(fCurrent);
        if (at == fTable.Records.end()) return DBIERR_RECDELETED;
        if (aData != nullptr) std::memcpy(aData, at->second.data(), at->second.size());
        return 0;
    }
    // Walks the snapshot, but checks each record again, since actions may have deleted it or moved
    // it out of the range meanwhile. With the order 3, 1, 2 and record 1 deleted after SetToBegin,
    // the calls give 3, 2 and then DBIERR_EOF. Records inserted later are not seen before the next
    // SetToBegin.
    uint32_t RecordGetNext(TkrLockType aLockType, uint8_t* aData) override {
        if (aData == nullptr && fDatabase.FailExistence != 0) return fDatabase.FailExistence;
        while (++fPosition < static_cast<int64_t>(fOrder.size())) {
            fCurrent = fOrder[static_cast<size_t>(fPosition)];
            const auto at = fTable.Records.find(fCurrent);
            if (at != fTable.Records.end() && InRange(at->second.data())) return RecordGet(aLockType, aData);
        }
        return DBIERR_EOF;
    }
    uint32_t RecordModify(uint8_t* aData, bool) override {
        // Counts modifications made through the engine interface on this cursor; Modifies in the
        // database also counts direct calls of Modify.
        ++ModifyCalls;
        std::vector<uint8_t> record(aData, aData + fTable.Fields().RecordLength());
        return Modify(fCurrent, record);
    }
    uint32_t RecordLockRelease(bool) override { return 0; }
    uint32_t DeleteRecords() override {
        SetToBegin();
        // Iterates over a copy, as fOrder may be rebuilt while the handler runs. The existence
        // check is needed because an action of an earlier deletion may already have removed the
        // record, and Delete would throw for it. The first refusal ends the loop; deletions before
        // it remain.
        for (const int64_t refNr : std::vector<int64_t>(fOrder))
            if (fTable.Records.count(refNr) != 0)
                if (const uint32_t code = Delete(refNr)) return code;
        return 0;
    }
    uint32_t GetBookmark(uint8_t* aBookmark, uint32_t aSize) override {
        if (aSize < sizeof(int64_t)) return DBIERR_INVALIDBOOKMARK;
        // The number fills the first eight bytes; zeroing the rest makes two bookmarks of one
        // record equal byte for byte.
        std::memset(aBookmark, 0, aSize);
        std::memcpy(aBookmark, &fCurrent, sizeof fCurrent);
        return 0;
    }
    // Only the current record changes. fPosition stays, so RecordGetNext goes on from where the
    // scan stood.
    uint32_t SetToBookmark(uint8_t* aBookmark, uint32_t) override {
        std::memcpy(&fCurrent, aBookmark, sizeof fCurrent);
        return fTable.Records.count(fCurrent) != 0 ? 0 : DBIERR_RECDELETED;
    }
    bool sacSetDefault(uint8_t* aRecord, int32_t aField) override {
        // Created at the first request; without a default value handler the answer is false.
        if (!fDefaults) fDefaults = TkrDefaultValueHandler::CreateFor(fTable.Fields(), aaServer, this);
        return fDefaults && fDefaults->SetDefaultValue(aRecord, aField);
    }
    void TransactionCorrupted() override { fDatabase.Corrupted = true; }
    void sbcSetOnRequestClose(Ref<IkrRequestCloseHandler> aHandler) override {
        fRequestClose = std::move(aHandler);
    }
    // For cursors made with new in OpenOn. One that came from Open belongs to its unique_ptr and
    // must not be freed this way.
    void riFree() noexcept override { delete this; }

    int ModifyCalls = 0;

  private:
    uint32_t OpenOn(FakeRiTable* aTable, TkrRefIntegrityCursorPtr& aCursor) {
        if (fDatabase.FailOpen != 0) return fDatabase.FailOpen;
        ++fDatabase.Opens;
        aCursor.reset(new FakeRiCursor(fDatabase, *aTable));
        return 0;
    }
    // A refusal by the first notification rolls back too, though the change itself has not run:
    // actions may already have altered other records.
    template <class F>
    uint32_t Run(int aAction, const TkrRecordNotification& aArgs, size_t aMark, F&& aChange) {
        uint32_t code = Notify(aAction, true, aArgs);
        if (code == 0) {
            aChange();
            code = Notify(aAction, false, aArgs);
        }
        if (code != 0) fDatabase.RollBack(aMark);
        return code;
    }
    uint32_t Notify(int aAction, bool aBefore, const TkrRecordNotification& aArgs) {
        if (!fHandler) return 0;
        try {
            return fHandler->Notify(aAction, aBefore, aArgs);
        } catch (const EkrBaseException& e) {
            // Keeps the message for the caller, who gets only the code, as errors cross the cursor
            // interface as return values.
            EkrBaseException::SetLastConvertedException(e.GetErrorCode(), e.GetProcessedErrorString());
            return e.GetErrorCode();
        }
    }
    std::vector<uint8_t> Key(const uint8_t* aRecord) const {
        std::vector<uint8_t> key(fKeyEngine->KeyLength());
        fKeyEngine->BuildKey(aRecord, key.data(), 0, true);
        return key;
    }
    // Both limits are inclusive and compare only the first fRangeCount key fields: with a count of
    // 1 on a two-field index, the second field may hold anything.
    bool InRange(const uint8_t* aRecord) const {
        if (fRangeCount == 0) return true;
        const std::vector<uint8_t> key = Key(aRecord);
        return fKeyEngine->CompareKey(key.data(), fRangeLow.data(), fRangeCount, 0) >= 0 &&
               fKeyEngine->CompareKey(key.data(), fRangeHigh.data(), fRangeCount, 0) <= 0;
    }

    FakeRiDatabase& fDatabase;
    FakeRiTable& fTable;
    std::unique_ptr<TkrBaseKeyEngine> fKeyEngine;
    std::vector<uint8_t> fRangeLow, fRangeHigh;
    int32_t fRangeCount = 0;
    std::vector<int64_t> fOrder;
    int64_t fPosition = -1;
    int64_t fCurrent = 0;
    bool fNested = false;
    std::unique_ptr<TkrDefaultValueHandler> fDefaults;
    Ref<IkrRequestCloseHandler> fRequestClose;
    std::unique_ptr<TkrRefIntegrityHandler> fHandler;
};

// Stands after FakeRiCursor because make_unique needs the complete class. It ignores FailOpen, so
// a test can open its own cursor while failures are injected; an unknown name gives null.
inline std::unique_ptr<FakeRiCursor> FakeRiDatabase::Open(std::u16string_view aName) {
    FakeRiTable* table = Find(aName);
    return table != nullptr ? std::make_unique<FakeRiCursor>(*this, *table) : nullptr;
}

struct FieldSpec {
    const char16_t* Name;
    TkrFieldType Type;
    int32_t Units = 0;
};
struct IndexSpec {
    const char16_t* Name;
    std::vector<int32_t> Fields;
    bool IgnoreCase = false;
};

// A table of the fields and indices given (an index field with IgnoreCase set compares text ignoring case).
inline std::unique_ptr<TkrDataDictionary> NewTable(std::u16string_view aName,
                                                   std::initializer_list<FieldSpec> aFields,
                                                   std::initializer_list<IndexSpec> aIndices) {
    auto table = std::make_unique<TkrDataDictionary>();
    table->SetBaseName(aName);
    for (const FieldSpec& f : aFields)
        table->FieldsDescriptor().AddField(f.Name, u"", f.Type, f.Units, 0, false);
    for (const IndexSpec& i : aIndices) {
        // The cast relies on AddIndex creating a key descriptor of this class for the arguments
        // given here.
        auto& key = static_cast<TkrCompKeyDescriptor&>(
            table->EnsureIndicesDescriptor().AddIndex(i.Name, 0, idAll, u"").KeyDescriptor());
        for (const int32_t field : i.Fields) {
            if (!i.IgnoreCase) {
                key.Add(field);
                continue;
            }
            // IgnoreCase covers the whole index: each of its fields gets a text key descriptor, so
            // such an index should list text fields.
            static_cast<TkrTextKeyFieldDescriptor&>(key.Add(field, &TkrTextKeyFieldDescriptor::ClassInfo))
                .SetIgnoreCase(true);
        }
    }
    return table;
}

// A reference of aTable to aTarget (a table target unless aTargetClass says otherwise) over its index aIndex,
// from the fields aSources, with the actions given.
inline TkrReferenceDescriptor& AddReference(
    TkrBaseTableDescriptor& aTable, std::u16string_view aTarget, std::u16string_view aIndex,
    std::initializer_list<int32_t> aSources,
    std::initializer_list<const TkrBaseActionDescriptor::Class*> aActions,
    const TkrBaseTargetCursorDescriptor::Class* aTargetClass = nullptr) {
    TkrReferenceDescriptor& reference =
        EnsureRefIntegrityDescriptor(aTable).AddReference(nullptr, aTargetClass);
    // The target class decides the cast. For a class other than these two, aTarget is not used, as
    // no table name is set.
    if (aTargetClass == nullptr)
        static_cast<TkrTableTargetCursorDescriptor&>(reference.TargetCursor()).SetTableName(aTarget);
    else if (aTargetClass == &TkrRelativeTargetCursorDescriptor::ClassInfo)
        static_cast<TkrRelativeTargetCursorDescriptor&>(reference.TargetCursor()).SetTableName(aTarget);
    reference.SetTargetIndex(aIndex);
    for (const int32_t field : aSources)
        static_cast<TkrFieldSourceDescriptor&>(reference.AddSource()).SetFieldNumber(field);
    for (const auto* action : aActions) reference.AddAction(action);
    return reference;
}

}  // namespace kr::testing
