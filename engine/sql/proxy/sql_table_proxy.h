#pragma once
// The SQL engine's handle on one open table. A table proxy wraps one server cursor (on a stored table, a
// temporary result table or a live mapping), keeps one record buffer with one field proxy per field bound
// to it, positions and iterates the cursor, and offers the index, key-range and external-index operations
// (sql_table_proxy_indexes.cpp) and the ALTER helpers (sql_table_proxy_alter.cpp).
//
// There is exactly one record buffer: every positioning call reads into it and every field proxy works
// on it, so a row must be used before the next positioning call. A fresh proxy holds an all-NULL row.
//
// Ownership: the proxy owns its buffers, field list, external index tables and notification entries; it
// owns the cursor unless LeaveCursorOpen is set, and its database proxy only when created with
// aOwnDatabase. It never owns its Owner. Before closing or freeing the cursor the proxy asks the cursor's
// lifetime monitor whether it still exists, so a cursor freed by its session is not touched again.
//
// Errors: positioning failures answer false or the engine code; index, range and key-build failures raise
// EkrSqlTableProxyException with the engine code; definition errors raise EkrInternalSQLException.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "engine/dictionary/data_layer_types.h"
#include "engine/dictionary/engine_cursor.h"
#include "engine/dictionary/key_descriptors.h"
#include "engine/foundation/intrusive_ptr.h"
#include "engine/foundation/objects.h"
#include "engine/server/record_batch_writer.h"
#include "engine/sql/proxy/sql_database_proxy.h"
#include "engine/sql/proxy/sql_field_defs.h"
#include "engine/sql/proxy/sql_field_list.h"
#include "engine/sql/proxy/sql_foreign_key.h"
#include "platform/exceptions.h"
#include "platform/format.h"

namespace kr {

class IkrLifetimeMonitorRef;
class TkrFieldsDescriptor;
class TkrAbstractTaskInfo;
class TkrDataDictionary;
class TkrIndexDescriptor;
class TkrMainIndexTokenKeyDescriptor;
class TkrTableMapperDescriptor;
class TkrLocaleDescriptor;
class TkrMainIndicesDescriptor;
class TkrServerMappingCursor;
class TkrServerTableCursor;
class TkrSqlContext;
class TkrSqlLiveCursorMappingHandler;
class TkrSqlAbstractCursor;
class TkrSqlBlock;
class TkrSqlFieldProxy;

KR_DECLARE_EXCEPTION(EkrSqlTableProxyException, EkrSqlProxyException);
// A field index outside the table's fields.
class ERangeError : public os::Exception {
  public:
    using os::Exception::Exception;
    const char* ClassName() const noexcept override { return "ERangeError"; }
};

// The mode in which SQL opens a table proxy.
enum TkrSqlOpenmode : int32_t { somReadOnly, somWriteShared, somWriteExclusive };

// One key field of an index as SQL sees it.
struct TkrSqlIndexSegmentInfo {
    int32_t FieldNo = 0;
    bool IgnoreCase = false;
    bool Ascending = true;
    bool IsTextKey = false;
    TkrNullBehaviour NullBehaviour = nbTop;
    TkrLocaleDescriptor* siLocale = nullptr;
};
using TkrSqlIndexSegmentInfoArray = std::vector<TkrSqlIndexSegmentInfo>;

// Per-record callback of Iterate; false stops. It refers to the caller's callable, which outlives the
// scan it is passed to (a lambda written in the call, a std::function held by the caller): one plain
// call a record, nothing made for the scan. Never keep one beyond the call it was passed to.
class TkrSqlTableIterator {
  public:
    template <class Callable,
              std::enable_if_t<!std::is_same_v<std::remove_cvref_t<Callable>, TkrSqlTableIterator>, int> = 0>
    TkrSqlTableIterator(Callable&& aCallable) noexcept  // NOLINT: converts like a function object
        : fCallable(const_cast<void*>(static_cast<const void*>(std::addressof(aCallable)))),
          fCall(&Call<std::remove_reference_t<Callable>>) {}
    bool operator()(void* aCookie) const { return fCall(fCallable, aCookie); }

  private:
    template <class Callable>
    static bool Call(void* aCallable, void* aCookie) {
        return static_cast<bool>((*static_cast<Callable*>(aCallable))(aCookie));
    }

    void* fCallable;
    bool (*fCall)(void*, void*);
};
// Per-key callback of IterateIndex; false stops.
using TkrSqlIndexIterator = std::function<bool(void* aCookie, int64_t RefId, const uint8_t* aKey)>;
// Called when the proxy is destroyed, with the proxy as sender.
using TkrSqlNotifyEvent = std::function<void(TkrSqlTableProxy* aSender)>;

// The name CurIndex holds until an index is set.
inline constexpr std::u16string_view krSqlUnknownIndex = u"$$$UnKnOwN$$$";
// The name a CHECK constraint added without one is stored under.
inline constexpr std::u16string_view krSqlDefaultCheckName = u"$SQL$DEFAULTCHECK";

class TkrSqlTableProxy : public TkrLifetimeTrackedObject {
  public:
    // aCursor must be given; the proxy takes it (see LeaveCursorOpen).
    TkrSqlTableProxy(void* aOwner, TkrSqlDatabaseProxy* aDataBase, TkrSqlAbstractCursor* aCursor,
                     std::u16string_view aName, std::u16string_view aAlias, TkrSqlOpenmode aOpenMode,
                     bool aOwnDatabase);
    ~TkrSqlTableProxy() override;
    TkrSqlTableProxy(const TkrSqlTableProxy&) = delete;
    TkrSqlTableProxy& operator=(const TkrSqlTableProxy&) = delete;

    // --- Cursor --------------------------------------------------------------------------------------
    TkrSqlAbstractCursor* Cursor() const noexcept { return stpCursor; }
    // The cursor of a proxy that has one. A proxy whose cursor was closed (a restructure closes it) raises
    // EkrSqlTableProxyException 10756 "Table "<name>" is no longer open"; its field proxies keep the
    // former layout, over the proxy's own record buffer, so that holders of them touch nothing freed.
    TkrSqlAbstractCursor& OpenCursor() const {
        if (stpCursor == nullptr) [[unlikely]]
            RaiseNotOpen();
        return *stpCursor;
    }
    virtual TkrSqlAbstractCursor* ActiveCursor() { return stpCursor; }
    // The cursor as a server table cursor; raises EkrSqlTableProxyException 10763 ... when it is not one.
    TkrServerTableCursor& TableCursor() const;
    // Ends the cursor's use (frees it unless it was already destroyed elsewhere).
    void Close();
    // Forgets the cursor without closing it (it was handed to someone else).
    void ReleaseCursor();
    // Whether the proxy has a cursor that was not destroyed elsewhere.
    bool CursorAlive() const noexcept;
    // Puts the proxy of a result table back into the state a new proxy on its cursor has, for another
    // owner (aOwner) to write the table again: own record buffer all NULL, no alias, index, range or
    // batch, flags and field marks as made. False, with nothing changed, when the proxy holds what only
    // its last user knows (destroy notifications, external indexes, a live mapping, a batch or range
    // under way, a closed or handed-out cursor); the cursor's rows are left to the caller.
    bool ResetForReuse(void* aOwner);
    TkrSqlDatabaseProxy* Database() const noexcept { return FDataBase; }
    const std::u16string& Name() const noexcept { return FName; }
    const std::u16string& Alias() const noexcept { return FAlias; }
    void SetAlias(std::u16string_view aAlias) { FAlias = std::u16string(aAlias); }
    void* Owner() const noexcept { return FOwner; }
    void SetOwner(void* aOwner) noexcept { FOwner = aOwner; }
    bool IsTemp() const noexcept { return FIsTemp; }
    void SetIsTemp(bool aValue) noexcept { FIsTemp = aValue; }
    bool LeaveCursorOpen() const noexcept { return FLeaveOpen; }
    void SetLeaveCursorOpen(bool aValue) noexcept { FLeaveOpen = aValue; }
    bool IsOld() const noexcept { return FIsOld; }
    void SetIsOld(bool aValue) noexcept { FIsOld = aValue; }
    bool IsMetaTable() const noexcept { return FIsMetaTable; }
    void SetIsMetaTable(bool aValue) noexcept { FIsMetaTable = aValue; }
    bool IsReadOnly() const noexcept { return FIsReadOnly; }
    void SetIsReadOnly(bool aValue) noexcept { FIsReadOnly = aValue; }
    bool InSetRange() const noexcept { return FInSetRange; }
    int32_t RecordLen() const noexcept { return FRecordLen; }
    TkrSqlOpenmode OpenMode() const noexcept { return stpOpenMode; }
    bool IsForceNested() const;
    bool IsWrapper() const;
    // The fields descriptor of the cursor's table descriptor.
    TkrFieldsDescriptor& FieldsDescriptor() const;
    // The fixed value format of SQL text.
    const os::FormatSettings& FormatSettings() const noexcept { return *fFormatSettings; }

    // --- Record buffer -------------------------------------------------------------------------------
    uint8_t* RecordBuffer() const noexcept { return FRecordBuffer; }
    uint8_t* RecordBufferOrg() const noexcept { return FRecordBufferOrg.data(); }
    // Points every field proxy at another buffer (nullptr puts the proxy's own buffer back).
    void SetRecordBuffer(uint8_t* aBuffer) noexcept {
        FRecordBuffer = aBuffer != nullptr ? aBuffer : RecordBufferOrg();
    }
    bool NoRecord() const noexcept { return fNoRecord; }

    // --- Fields --------------------------------------------------------------------------------------
    int32_t FieldCount() const noexcept { return FieldList->GetCount(); }
    // Raises "Field Index out of range (<index>)" outside 0..FieldCount-1.
    TkrSqlFieldProxy* FieldC(int32_t aIndex) const;
    TkrSqlFieldProxy* FieldNC(int32_t aIndex) const { return FieldList->GetItem(aIndex); }
    TkrSqlFieldProxy* FieldByName(std::u16string_view aName) const { return FieldList->FieldByName(aName); }
    int32_t VisibleFieldCount() const;
    // Raises "No visible fields in table" when every field is hidden.
    TkrSqlFieldProxy* FirstVisibleField() const;

    // --- Positioning (no record locks) ----------------------------------------------------------------
    virtual bool First();
    virtual bool Next();
    bool Prior();
    virtual bool Last();
    bool Eof();
    virtual void NullRecord();
    void ClearNoRecordFlag() noexcept { fNoRecord = false; }
    virtual int64_t GetCurrentRecordID();
    virtual uint32_t GetRecordByID(int64_t aID, TkrLockType aLockType);
    uint32_t GetRecordByIDDirect(int64_t aID);
    // The exact count of keys that pass the cursor's filters; an engine error raises
    // EkrSqlTableProxyException with its code.
    virtual uint32_t GetRecordCount();

    // --- Iteration -----------------------------------------------------------------------------------
    virtual void Iterate(const TkrSqlTableIterator& aIterator, void* aCookie, bool aBackward, bool aCopyData);
    void IterateIndex(const TkrSqlIndexIterator& aIterator, void* aCookie);

    // --- Notifications -------------------------------------------------------------------------------
    virtual void SetCloseNotification(Ref<IkrRequestCloseHandler> aHandler);
    // aTag identifies the registration for removal.
    virtual void AddDestroyNotifification(const void* aTag, TkrSqlNotifyEvent aEvent);
    virtual void RemoveDestroyNotifification(const void* aTag);

    // --- Record changes and batch posting (sql_table_proxy_changes.cpp) --------------------------------
    // Records per batch insert.
    static constexpr int32_t krBatchPostRecords = 512;
    // An empty record (all fields NULL) in the record buffer; defaults are not set.
    void Insert();
    void SetDefaults();
    // Inserts the record buffer with defaults, AutoInc and validation; in batch mode the record waits in
    // the batch stream and 0 is answered. A refused insert raises EkrSqlDatabaseProxyException unless
    // aResultChecked, which answers the code.
    uint32_t Post(bool aResultChecked = false);
    uint32_t PostNoDefaults();
    uint32_t Update();
    uint32_t Delete();
    // Deletes every record; a refusal raises EkrSqlTableProxyException.
    void Empty();
    void BeginBatchPostMode();
    // Sends the waiting records unless aCancel.
    void EndBatchPostMode(bool aCancel);
    bool InBatchPostMode() const noexcept { return BatchPostMode; }
    // Number of batch inserts handed to the cursor so far.
    int32_t BatchInsertCount() const noexcept { return fBatchInsertCount; }
    uint8_t* SwapRecordBuffer(uint8_t* aNewBuffer) noexcept;
    // The session option NONSTRICTASSIGNMENT is "1".
    bool UseNonStrictAssignment();

    // --- Live mapping (sql_table_proxy_changes.cpp) ------------------------------------------------------
    // Makes the proxy the updatable view of a live result: a mapping cursor over the proxy's cursor whose
    // fields are the entries of aFieldList, base fields of those names (an unknown name raises
    // EkrInternalSQLException "Column <name> not found in table"), followed by the key fields of the
    // active index that the list lacks, hidden from clients, so that the view keeps the index order. The
    // handler's proxies work over the two cursors, each with a database proxy of its own. An entry with an
    // expression (a computed column) and a filter text are refused with EkrSqlProxyException 10756 until
    // the column calculator and the SQL filter exist. From then on closing the proxy frees the mapping
    // cursor, which frees the cursor with it.
    void SetMappingCursor(TkrSqlContext* Context, std::u16string_view aFilterExpr,
                          const os::StringList& aFieldList);
    TkrServerMappingCursor* MappingCursor() const noexcept { return FMappingCursor; }
    TkrSqlLiveCursorMappingHandler* LiveCursorMappingHandler() const noexcept { return fLiveMappingHandler; }

    // --- ALTER helpers (sql_table_proxy_alter.cpp) -------------------------------------------------------
    // Each restructuring operation edits a copy of the table's dictionary, closes the proxy and has the
    // server restructure the table into the copy through a field map, the task run in this thread. The
    // proxy is unusable afterwards. Lookups raise before anything is touched; a failed restructure leaves
    // the table as it was.
    uint32_t AddField(const TkrSqlFieldDefProxyRec& aDef, uint32_t aLocale, uint16_t aCodepage,
                      uint32_t aLocaleFlags);
    uint32_t DeleteField(std::u16string_view aName);
    uint32_t RenameField(std::u16string_view aOldName, std::u16string_view aNewName);
    uint32_t CastField(std::u16string_view aColumnName, TkrFieldType aNewType, int32_t aNewDecimalPlaces,
                       int32_t aNewSize, const TkrLocaleDescriptor* aNewLocaleDesc, bool aIgnore);
    uint32_t SetDefaultValue(std::u16string_view AFieldName, const os::Variant& AValue);
    uint32_t SetDefaultSpecial(std::u16string_view AFieldName, bool Empty, bool Date, bool Time,
                               bool Datetime, bool NewGuid, bool CurrentUser);
    uint32_t ClearDefaultValue(std::u16string_view AFieldName);
    uint32_t AlterRequiredConstraint(std::u16string_view AFieldName, bool aNewRequired);
    uint32_t SetColumnDescription(std::u16string_view aFieldName, std::u16string_view aNewDescription);
    uint32_t SetDescription(std::u16string_view aNewDescription);
    void EnsureRequired(const std::vector<std::u16string>& FieldList);
    // Restructures the table back into aDictionary, a copy of its dictionary taken before a change that
    // is to be taken back (fields mapped by name).
    uint32_t RestoreDictionary(const TkrDataDictionary& aDictionary);
    void SetDefaultIndex(std::u16string_view aIndexName);
    void AddCheckConstraint(std::u16string_view aName, std::u16string_view aExpression);
    bool DropCheckConstraintByName(std::u16string_view aName);
    // The detail side of a foreign key; a master that is another table gets its side first.
    void AddForeignKeyConstraint(const TkrSqlForeignKeyConstraint& aConstraint,
                                 std::u16string_view aMasterTable);
    void AddMasterConstraint(std::u16string_view aDetailTableName, std::u16string_view aDetailIndexName,
                             const std::vector<std::u16string>& aFieldList, bool aListHasMasterFields,
                             TkrSqlReferenceAction aUpdateAction, TkrSqlReferenceAction aDeleteAction);
    // The master-side edit made in aDictionary (a table that refers to itself), no restructure.
    void AddMasterConstraint2(std::u16string_view aDetailTableName, std::u16string_view aDetailIndexName,
                              const std::vector<std::u16string>& aFieldList, bool aListHasMasterFields,
                              TkrSqlReferenceAction aUpdateAction, TkrSqlReferenceAction aDeleteAction,
                              TkrDataDictionary& aDictionary);
    void RemoveConstraint(std::u16string_view aRefTableName, std::u16string_view aRefIndex,
                          std::u16string_view aLocalIndex);
    void CheckThatUniqueKeyDoesNotExist(const std::vector<TkrIndexFieldDef>& ColumnList);
    bool AnyKeyRefersTo(std::u16string_view ColumnName, std::u16string& RefKey);
    bool IndexHasReferences(std::u16string_view aIndexName, std::u16string& aRefTableName);
    // Whether this table has a foreign key to aTableName (one whose actions need the target) or a CHECK
    // condition whose compiled form refers to it; the column form asks the CHECK conditions only. Each
    // condition is compiled as a stand-alone condition (ParseCheckCondition), in order; a condition that
    // no longer compiles raises.
    bool RefersTo(std::u16string_view aTableName);
    bool RefersTo(std::u16string_view aTableName, std::u16string_view aColumnName);

    // --- Copies (sql_table_proxy_copies.cpp) ------------------------------------------------------------
    // Copies are unnamed temporary tables owned by the proxy answered (its Owner is aOwner).
    std::unique_ptr<TkrSqlFieldDefList> ExtractFieldDef();
    // "IndexOnAllFields" over every field of aDict: large objects raise unless aIgnoreComposites leaves
    // them out; text fields ignore case unless aCaseSensitive.
    static std::unique_ptr<TkrIndexDescriptor> BuildIndexOnAllFields(const TkrDataDictionary& aDict,
                                                                     bool aCaseSensitive,
                                                                     bool aIgnoreComposites);
    // Orders a temporary table on all its fields; answers 0 or the engine's code.
    uint32_t Sort(bool aCaseSensitive, bool aIgnoreComposites);
    std::unique_ptr<TkrSqlTableProxy> CopySortedOnAllFields(void* aOwner);
    std::unique_ptr<TkrSqlTableProxy> CopyUnique(void* aOwner, bool aCaseSensitive, bool aCopyBlobs,
                                                 bool aIgnoreComposites, bool aIsView, bool aIsPresorted);
    bool HasDuplicates(bool aCaseSensitive);
    // Whether field aIndex holds the same value in the record buffer as in aOther, a record of this
    // table's layout (two NULLs alike): equal bytes without reading values, else the values compared.
    bool SameFieldValue(int32_t aIndex, uint8_t* aOther);
    std::unique_ptr<TkrSqlTableProxy> CopyLimited(void* aOwner, int32_t aRecordCount, int32_t aLimitBegin,
                                                  bool aCopyBlobs, bool aIsView);
    std::unique_ptr<TkrSqlTableProxy> Duplicate(void* aOwner);
    // A copy, owned by this proxy's owner, whose first columns take the names given.
    std::unique_ptr<TkrSqlTableProxy> RenameColumns(const std::vector<std::u16string>& NewNameList,
                                                    bool aIsView);
    // A new table of this table's structure in the database of aTargetDatabase (an alias, empty for this
    // one). A table of that name is never replaced: an existing one is refused with 10025.
    void CloneTable(std::u16string_view aTargetDatabase, std::u16string_view aNewTableName, bool aCopyData,
                    const std::vector<std::u16string>& aNewColumnNames, bool aThinCopy);
    // Takes aSourceTable's cursor (same layout), gives it this proxy's former one and frees it.
    void TransplantCursorFrom(std::unique_ptr<TkrSqlTableProxy> aSourceTable);

    // --- Indexes (sql_table_proxy_indexes.cpp) ---------------------------------------------------------
    virtual int32_t IndexCount();
    virtual std::u16string IndexName(int32_t aIndex);
    const std::u16string& CurrentIndexName() const noexcept { return CurIndex; }
    virtual int32_t GetIndexIndex(std::u16string_view aIndexName);
    int32_t GetCurrentIndexIndex();
    virtual int32_t GetSegments();
    // Whether the active index's key is a full-text token key (a main-index token key), and that key
    // (nullptr for any other index).
    bool CurrentIndexIsFulltext() { return CurrentFulltextKey() != nullptr; }
    const TkrMainIndexTokenKeyDescriptor* CurrentFulltextKey();
    bool IndexExists(std::u16string_view aIndexName);
    bool IsSqlKey(int32_t aIndex);
    std::u16string UniqueKeyName(std::u16string_view aPrefix);
    std::u16string IndexNameByProperty(std::u16string_view aPropertyString, bool aAcceptFailure);
    virtual void GetIndexProperties(std::u16string_view aIndexName, TkrIndexDups& aDups, bool& aFiltered,
                                    int32_t& aIndexFieldCount, TkrSqlIndexSegmentInfoArray& aSegmentInfo,
                                    std::u16string& aConstraintName);
    bool HasUniqueKeyOn(const std::vector<std::u16string>& aFieldList, bool aAcceptNulls);
    bool HasKeyOn(const std::vector<std::u16string>& aFieldList, int32_t aStopAt);
    bool HasDefaultIndex();
    std::u16string DefaultIndex();
    virtual void SetIndex(std::u16string_view aIndexName);
    virtual void SetRange(const std::vector<os::Variant>& aStartValues,
                          const std::vector<os::Variant>& aEndValues, int32_t aLowCount, int32_t aHighCount,
                          bool aIncludeLowLimit, bool aIncludeHighLimit, int32_t aPartialLength);
    void SetRange1(const os::Variant& aValue);
    void ClearRange();
    bool RangeIsEmpty();
    // The index-definition form: a permanent index whose keys are built at once.
    void AddIndex(std::u16string_view aName, TkrIndexDups aDups, bool aDefault,
                  const std::vector<TkrIndexFieldDef>& aColumnList, std::u16string_view aIndexProperty);
    // The column-name form, for internal use: an index of that name is replaced; large objects are left
    // out of the key. A key too wide for the block and a refusal of the add raise as the other form does.
    virtual void AddIndex(std::u16string_view aName, const std::vector<std::u16string>& aColumnList,
                          TkrIndexDups aDups, bool aDefault, bool aCaseInsensitive);
    void DeleteIndex(std::u16string_view aIndexName);
    // Makes the index active, adding it (as the new default) when the table has none of that name; false
    // when its key does not fit the page.
    bool AddAndSetIndex(TkrIndexDescriptor& IndexDescriptor);
    // The names of the indexes (external ones first) that can serve field F as their leading key field.
    int32_t IndexesOnField(TkrSqlFieldProxy* F, bool MustBeCaseInsensitive, bool MustHaveNulls,
                           bool MustSupportRangeIntervals, std::vector<std::u16string>& IndexRefs);
    bool IndexFitsBlockSize(TkrIndexDescriptor& anIndexDescriptor);
    // An index the table lacks, kept beside it for one statement's reads (the table's rows as they are
    // now). With aInMemory, an index on one integer column of a table of at most kExternalLookupRows
    // records is a sorted array of keys and record numbers instead of an index table; a range the
    // array cannot answer makes the index table then. False when the table has such an index already.
    bool AddExternalIndex(std::u16string_view aName, const std::vector<std::u16string>& aColumnList,
                          bool aInMemory = false);
    static constexpr uint32_t kExternalLookupRows = 4096;
    void RemoveExternalIndices();
    bool HasExternalIndices() const noexcept { return !ExternalIndices.empty(); }
    TkrSqlTableProxy* ExternalIndexTable() const noexcept { return fExternalIndexTable; }

    // Runs a prepared engine task in this thread; its error code (the status call's, else the task's).
    static uint32_t RunTaskToEnd(TkrAbstractTaskInfo& aTask);

  protected:
    [[noreturn]] void RaiseNotOpen() const;
    TkrMainIndicesDescriptor* IndicesDescriptor() const;
    TkrIndexDescriptor* FindIndex(std::u16string_view aName) const;
    struct ExternalIndex;
    ExternalIndex* FindExternalIndex(std::u16string_view aName);
    const ExternalIndex* FindExternalIndex(std::u16string_view aName) const;
    struct ExternalLookupKey;
    // The index table of an external index on aColumnList, filled from the rows (from aKeys, the keys of
    // an in-memory index on one column, when given).
    std::unique_ptr<TkrSqlTableProxy> BuildExternalIndexTable(
        std::u16string_view aName, const std::vector<std::u16string>& aColumnList,
        const std::vector<ExternalLookupKey>* aKeys = nullptr);
    // The index table of the in-memory index in use, made now; it takes over from the array.
    TkrSqlTableProxy& MaterializeExternalLookup();
    // The in-memory index's answer to SetRange; false when only the index table can answer.
    bool SetLookupRange(const std::vector<os::Variant>& aStartValues,
                        const std::vector<os::Variant>& aEndValues, int32_t aLowCount, int32_t aHighCount,
                        bool aIncludeLowLimit, bool aIncludeHighLimit, int32_t aPartialLength);
    // Adds aIndex through the server table cursor, which builds its keys; a failure raises
    // EkrSqlTableProxyException with the code and leaves the table without the index.
    void AddAndBuildIndex(TkrIndexDescriptor& aIndex, bool aDefault);
    // EkrSqlProxyException "Failed to add index ... too wide to fit in the current table page size".
    [[noreturn]] void RaiseTooWide(std::u16string_view aName) const;
    void DropRangeSpec() noexcept {}
    bool AnyCheckRefersTo(const std::function<bool(TkrSqlBlock&)>& aRefers);
    void FlushBatch();
    // The restructure pattern's last steps: close, restructure into aDictionary through aMap, run the task.
    uint32_t Restructure(TkrDataDictionary& aDictionary, TkrTableMapperDescriptor& aMap);
    // A temporary copy with this table's columns and a copier from each field to the copy's.
    std::unique_ptr<TkrSqlTableProxy> NewCopy(void* aOwner,
                                              std::unique_ptr<class TkrSqlRecordCopier>& aCopier,
                                              bool aCopyBlobs, bool aIsView);
    // Runs aBody inside an implicit transaction of the database proxy, committed at the end and aborted
    // when an exception passes.
    template <class Body>
    void InImplicitTransaction(Body&& aBody);
    std::unique_ptr<TkrDataDictionary> DictionaryCopy() const;
    void RecordAutoInc(uint32_t aBefore);

    TkrSqlAbstractCursor* stpCursor = nullptr;
    // The live mapping (owned by the mapping cursor, which owns the cursor too); nullptr without one.
    TkrServerMappingCursor* FMappingCursor = nullptr;
    TkrSqlLiveCursorMappingHandler* fLiveMappingHandler = nullptr;
    // The layout the field proxies keep once the cursor is closed.
    std::unique_ptr<TkrDataDictionary> fClosedLayout;
    Ref<IkrLifetimeMonitorRef> stpCursorMonitor;
    std::u16string FName;
    std::u16string FAlias;
    std::vector<uint8_t> KeyBuffer1;
    std::vector<uint8_t> KeyBuffer2;
    uint8_t* FRecordBuffer = nullptr;
    mutable std::vector<uint8_t> FRecordBufferOrg;
    // The record buffer as it was before a lookup in an external index wrote its bounds into it.
    std::vector<uint8_t> FLookupSaved;
    TkrSqlDatabaseProxy* FDataBase = nullptr;
    std::u16string CurIndex{krSqlUnknownIndex};
    bool FIsTemp = false;
    bool FLeaveOpen = false;
    int32_t FRecordLen = 0;
    bool fNoRecord = false;
    void* FOwner = nullptr;
    bool FIsOld = false;
    bool FIsMetaTable = false;
    bool FIsReadOnly = false;
    bool FInSetRange = false;
    // One key of an in-memory external index: NULL keys first, then by value, equal keys as read.
    struct ExternalLookupKey {
        bool Null;
        int64_t Value;
        int64_t RecordID;
    };
    struct ExternalIndex {
        std::u16string Name;
        // nullptr while the index is an in-memory array.
        std::unique_ptr<TkrSqlTableProxy> Table;
        std::vector<std::u16string> Columns;
        int32_t LookupField = -1;
        std::vector<ExternalLookupKey> Keys;
        // The keys a range lets through: [RangeFirst, RangeEnd).
        size_t RangeFirst = 0;
        size_t RangeEnd = 0;
    };
    std::vector<ExternalIndex> ExternalIndices;
    TkrSqlTableProxy* fExternalIndexTable = nullptr;
    // The position in ExternalIndices of the in-memory index in use, else -1.
    int32_t fExternalLookup = -1;
    int64_t ExternalIndexIterationID = 0;
    // The record an iteration is delivering, else 0.
    int64_t fIterationRefNr = 0;
    struct Notification {
        const void* Tag;
        TkrSqlNotifyEvent Event;
    };
    std::vector<Notification> fDestroyNotification;
    bool BatchPostMode = false;
    std::unique_ptr<TkrRecordBatchWriter> BatchPostStream;
    int32_t fBatchInsertCount = 0;
    std::u16string fUseNonstrict;
    bool fOwnDatabase = false;
    TkrSqlDatabaseProxyRef fOwnedDatabase;
    std::unique_ptr<TkrSQLFieldList> FieldList;
    const os::FormatSettings* fFormatSettings = nullptr;  // the shared entry of the database's locale
    TkrSqlOpenmode stpOpenMode;
};

template <class Body>
void TkrSqlTableProxy::InImplicitTransaction(Body&& aBody) {
    if (const uint32_t code = FDataBase->StartTransaction(false, true, false))
        throw EkrSqlDatabaseProxyException(code);
    try {
        aBody();
    } catch (...) {
        try {
            FDataBase->AbortTransaction();
        } catch (...) {
            // The body's error is the one to report.
        }
        throw;
    }
    FDataBase->Commit();
}

}  // namespace kr
