#pragma once
// ORDER BY: its items (a column, or a result column number, with direction, locale or collation,
// compare switches, IGNORE CASE and the place of NULLs), the list of them, and the ordering of a
// SELECT's result.
//
// A result is ordered by the index "OrderByIndex" built over its fields, one key field per item. An
// order column resolves to a result field by its whole name: the name of a result column, a column
// written the same way in the selection, or (for T.c and c) a result column whose name after its first
// dot is c; a name that only a FROM table has is added to the result as a hidden column first (refused
// under DISTINCT, where it would make rows distinct: "For DISTINCT queries, ORDER BY can list only items
// present in the selection list").
// Text columns sort under the item's LOCALE or collation, else under the column's own locale, and
// IGNORE CASE, LOCALE and collation do nothing to other types.
//
// Errors: "Column index in ORDER BY out of range: <n>", "Can't resolve order column '<name>' at ...",
// "Unknown column: <name>", "Ambiguous unqualified column reference: \"<name>\"", "Unknown
// collation:<name>".
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/dictionary/key_descriptors.h"
#include "engine/sql/query/sql_row_builder.h"
#include "engine/sql/query/sql_select.h"

namespace kr {

class TkrBaseKeyEngine;
class TkrDataDictionary;
class TkrSqlCompareFlags;
class TkrIndexDescriptor;
class TkrSqlRowImages;

class TkrSqlOrderColumn : public TkrSqlBaseColumn {
    KR_SQL_NODE_CLASS(TkrSqlOrderColumn, TkrSqlBaseColumn)

    explicit TkrSqlOrderColumn(TkrSqlNode* aParent) : TkrSqlBaseColumn(aParent) {}

    // "table." + column, the column in double quotes when it holds a blank or is a reserved word.
    std::u16string QualifiedName() const;
    // True when qualified; a qualifier equal to aAliasName adds the column name to aQualRefList.
    bool AllColumnReferencesQualified(std::u16string_view aAliasName,
                                      std::vector<std::u16string>& aQualRefList) const;

    void Assign(const TkrSqlNode& aSource) override;
    // Same table and column names, without regard to case.
    bool Equals(const TkrSqlNode& aNode) const override;
    // " " + ("table." when qualified) + column.
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
};

class TkrSqlOrderItem : public TkrSqlNode {
    KR_SQL_NODE_CLASS(TkrSqlOrderItem, TkrSqlNode)

    explicit TkrSqlOrderItem(TkrSqlNode* aParent) : TkrSqlNode(aParent) {}
    ~TkrSqlOrderItem() override;

    // The column; nullptr when the item orders by a result column number.
    TkrSqlOrderColumn* Column() const noexcept { return FColumn.get(); }
    void SetColumn(std::unique_ptr<TkrSqlOrderColumn> aColumn) { FColumn = std::move(aColumn); }
    // The 1-based result column number of an item without column.
    int32_t FIndex = 0;
    bool FDescending = false;
    bool FIgnoreCase = false;
    int32_t FLocaleInt = 0;
    void SetLocaleInt(int32_t aValue) noexcept { FLocaleInt = aValue; }
    TkrNullBehaviour FNullBehaviour = nbTop;
    TkrSqlCompareFlags* CompareFlags() const noexcept { return FCompareFlags.get(); }
    void SetCompareFlags(std::unique_ptr<TkrSqlCompareFlags> aFlags);
    // The collation token (with its quotes) as written, or the name set.
    void SetCollationName(const TTokenRecord* aToken) noexcept { FCollationName.SetToken(aToken); }
    std::u16string CollationNameStr() const;
    void SetCollationNameStr(std::u16string_view aName) { FCollationName.Set(aName); }
    // The LOCALE number, else the collation's locale id (remembered), else 0; an unknown collation
    // raises "Unknown collation:<name>" on every read.
    uint32_t Locale();

    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    // The column as a node (an item by number writes a column without names), Boolean descending, int32
    // number, Boolean ignore case, the compare flags as an optional node, int32 locale, int32 null
    // behaviour, the collation name as a long string.
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;

  private:
    std::unique_ptr<TkrSqlOrderColumn> FColumn;
    std::unique_ptr<TkrSqlCompareFlags> FCompareFlags;
    TkrSqlName FCollationName;
};

class TkrSqlOrderList : public TkrSqlItemList<TkrSqlOrderItem> {
    KR_SQL_NODE_CLASS(TkrSqlOrderList, TkrSqlItemList<TkrSqlOrderItem>)

    explicit TkrSqlOrderList(TkrSqlNode* aOwner) : TkrSqlItemList(aOwner) {}
    // Some item orders by the column aColumnName, unqualified or qualified by aTableName.
    bool RefersTo2(std::u16string_view aTableName, std::u16string_view aColumnName) const;
    std::u16string ToString() const override;
};

// The column names a row builder matches an output order against: each name with the position it was
// added at (a name added again keeps its first position), found without regard to case.
class TkrSqlColumnScope : public TkrSqlOrderByScope {
  public:
    void Clear() noexcept { FNames.clear(); }
    void AddColumn(std::u16string_view aColumnName);
    // The position of the name, -1 when missing; with aMustExist a missing name raises "Unknown column
    // in ORDER BY clause:<name>".
    int32_t FindColumn(std::u16string_view aColumnName, bool aMustExist) override;
    bool IsComputedColumn(int32_t aPosition) override;
    int32_t Count() const noexcept { return static_cast<int32_t>(FNames.size()); }
    // The name a computed column takes in the scope: one no field has.
    static std::u16string ComputedName(int32_t aPosition, std::u16string_view aName);

  private:
    std::vector<std::u16string> FNames;
};

// The ordering of a SELECT's result.
class TkrSqlSelectOrdering {
  public:
    // Adds a hidden result column for every order column that the selection does not deliver.
    static void AddHiddenOrderColumns(TkrSqlSELECT& aSelect, TkrSqlContext* aContext);
    // The sorted (case-insensitive) names of the order columns the result columns do not deliver.
    static std::vector<std::u16string> HiddenOrderColumns(TkrSqlSELECT& aSelect);
    // The field of aResult (a result of aSelect) that the order column aName stands for.
    static int32_t OrderColumnFieldIndex(TkrSqlSELECT& aSelect, TkrSqlTableProxy& aResult,
                                         std::u16string_view aName);
    // "OrderByIndex" over the fields of aResult, one key field per order item; each key field also
    // carries "Name=<result column>" for the row builder's index matching.
    static std::unique_ptr<TkrIndexDescriptor> BuildOrderByIndex(TkrSqlSELECT& aSelect,
                                                                 TkrSqlTableProxy& aResult);
    // The distinct rows of aResult (a temporary table without index): sorted on all its fields by the
    // engine's merge sort, then copied without the repeats.
    static std::unique_ptr<TkrSqlTableProxy> DistinctRows(TkrSqlSELECT& aSelect,
                                                          std::unique_ptr<TkrSqlTableProxy> aResult);
    // Sorts aResult by ORDER BY (nothing without one).
    static void SortResult(TkrSqlSELECT& aSelect, TkrSqlTableProxy& aResult);
    // Keeps the rows of aResult (a temporary table without index, no row written yet) in memory while
    // they fit, for an ORDER BY or DISTINCT: nullptr when neither applies or the layout cannot be kept.
    // Under DISTINCT a repeat of a kept row is not kept (the rows on all fields, as DistinctRows
    // compares them).
    static std::unique_ptr<TkrSqlRowImages> KeepRowsInMemory(TkrSqlSELECT& aSelect,
                                                             TkrSqlTableProxy& aResult);
    // Writes the kept rows to aResult, sorted by ORDER BY first when aSort (and ORDER BY is given);
    // answers whether aResult is then in ORDER BY order.
    static bool WriteKeptRows(TkrSqlSELECT& aSelect, TkrSqlTableProxy& aResult, TkrSqlRowImages& aRows,
                              bool aSort);
    // ORDER BY asks for an order that the row builder has not delivered.
    static bool NeedsSort(TkrSqlSELECT& aSelect, const TkrSqlRowBuilder& aBuilder);
    // As SortResult, unless the row builder delivered the order already; the sort is logged.
    static void SortIfUnordered(TkrSqlSELECT& aSelect, TkrSqlTableProxy& aResult,
                                const TkrSqlRowBuilder& aBuilder);
    // The single source was read backwards through an index that keeps NULLs at one end: its NULLs then
    // come at the other end than ORDER BY wants them, so the result is sorted after all.
    static bool ReadBackwardsOverNulls(TkrSqlSELECT& aSelect);
    // Asks aBuilder for the order through an index of its single source: the order descriptor over the
    // result columns of aResult, with aScope filled with the result column names.
    static void RequestOrder(TkrSqlSELECT& aSelect, TkrSqlTableProxy& aResult, TkrSqlRowBuilder& aBuilder,
                             TkrSqlColumnScope& aScope);
};

// The bytes one operation of a statement (an ORDER BY, a DISTINCT, a grouping) may keep in memory as
// record images; past them its rows go to the temporary table and the engine's merge sort.
constexpr size_t krSqlRowImageBudget = size_t(64) << 20;

// Record images of one table proxy's layout kept in memory, put in the order of an index over its
// fields under the comparison of the engine's key engine (locale and flags, case, direction, NULL
// placement): the comparison of the merge sort that orders the temporary table. Not for layouts with
// large objects, which live outside the record.
class TkrSqlRowImages {
  public:
    explicit TkrSqlRowImages(TkrSqlTableProxy& aTable, size_t aBudget = krSqlRowImageBudget);
    ~TkrSqlRowImages();
    TkrSqlRowImages(const TkrSqlRowImages&) = delete;
    TkrSqlRowImages& operator=(const TkrSqlRowImages&) = delete;

    // The table's records can be kept: no large-object field, the record buffer of the table's layout.
    static bool Usable(TkrSqlTableProxy& aTable);
    // The order of aIndex (a standalone index over the table's fields); false, nothing changed, when the
    // index leaves records out (NO NULLS, NULLS ONLY) or has no key engine.
    bool SetOrder(TkrIndexDescriptor& aIndex);
    // Keeps a copy of the table's record buffer; false, nothing kept, once the budget is spent.
    bool Add();
    // As Add for DISTINCT, in the order set before: a record equal to a kept one (equal in the order and
    // the same value in every field) is not kept again; the records are then in order already.
    bool AddDistinct();
    size_t Count() const noexcept { return FRows.size(); }
    // Sorts the records by the order set (records of equal keys in no particular order); the sort takes
    // as much memory again while it runs.
    void Sort();
    // Puts each record in turn, in order, into the table's record buffer and calls aBody with whether
    // the record has the bytes of the one before in the key fields of the order (then it is equal to it
    // in the order); the table's own buffer is back afterwards.
    void ForEach(const std::function<void(bool aSameKeyBytes)>& aBody);
    // Appends the records in order to the table (in batch post mode unless it is in it already or they
    // are few) and lets them go.
    void WriteToTable();
    // As WriteToTable when the budget is spent: the record in the table's record buffer stays there.
    void Spill();
    void Clear();

  private:
    struct TLess {
        const TkrSqlRowImages* Owner;
        bool operator()(const uint8_t* a, const uint8_t* b) const { return Owner->Compare(a, b) < 0; }
    };
    int Compare(const uint8_t* a, const uint8_t* b) const;
    // A copy of the record buffer counted with aOverhead bytes more; nullptr past the budget.
    uint8_t* Keep(size_t aOverhead);
    bool SameValues(const uint8_t* a, const uint8_t* b);
    // The records of AddDistinct in their order.
    void TakeDistinctOrder();

    TkrSqlTableProxy& FTable;
    size_t FBudget;
    size_t FBytes = 0;
    size_t FRecordLen;
    size_t FRowsPerBlock;
    std::unique_ptr<TkrDataDictionary> FDictionary;
    std::unique_ptr<TkrBaseKeyEngine> FKeyEngine;
    mutable uint64_t FCompares = 0;
    std::vector<std::unique_ptr<uint8_t[]>> FBlocks;
    size_t FBlockUsed = 0;
    std::vector<const uint8_t*> FRows;
    // The key fields of the order as bytes of the record.
    struct TKeyBytes {
        int32_t Number;
        size_t Offset, Length;
    };
    std::vector<TKeyBytes> FKeyBytes;
    // Records by the bytes of their key fields (open addressing).
    struct TKeyTable {
        struct TSlot {
            uint64_t Hash = 0;
            const uint8_t* Record = nullptr;
            uint32_t Number = 0;
        };
        std::vector<TSlot> Slots;
        size_t Count = 0;
        // The slot of the record entered with the same key bytes, nullptr when none is.
        const TSlot* Find(uint64_t aHash, const uint8_t* aRecord, const TkrSqlRowImages& aOwner) const;
        void Add(uint64_t aHash, const uint8_t* aRecord, uint32_t aNumber);
    };
    uint64_t KeyHash(const uint8_t* aRecord) const;
    bool SameKeyBytes(const uint8_t* a, const uint8_t* b) const;
    // Sorts by numbering the records by their key bytes when there are many records per key; false,
    // nothing changed, otherwise.
    bool SortByKeys();
    // Sorts by a 64-bit word per record that orders as the first key field does (an integer or a
    // floating-point field compared where it stands), the other key fields deciding among equal words;
    // false, nothing changed, when the first key field has no such word.
    bool SortByWords();
    // Sorts FRows (the records move).
    void SortRows();
    // DISTINCT: the records kept, each of other bytes; they are put in order and made distinct by value
    // when read.
    TKeyTable FDistinct;
    bool FDistinctPending = false;
};

// What a row reads for aExpression: for a column alone (not Boolean) the column's own expression
// inside the condition wrappers around it, which hand its value on unchanged; for another expression
// that is not Boolean the expression inside the wrappers that hand its value on as they stand (no NOT,
// no minus, no known value); else aExpression.
TkrSqlSimpleExpression* krRowValueExpression(TkrSqlSimpleExpression* aExpression, TkrSqlContext* aContext);

// The source field whose stored bytes are the value aExpression gives the field aTarget: a number column,
// or a text column without padding, read as it stands into a field of the same stored form (and code
// page); nullptr when the value must be converted.
TkrSqlFieldProxy* krCopiedSourceField(TkrSqlSimpleExpression* aExpression, TkrSqlFieldProxy& aTarget,
                                      TkrSqlContext* aContext);
// Whether aSource's stored bytes are the value aTarget gets from it (the test of krCopiedSourceField for
// a field already known): plain field proxies, no BLOB, a number read as stored or a text without
// padding of the same code page into an unpadded field, of one type and stored length.
bool krStoredAlike(const TkrSqlFieldProxy& aSource, const TkrSqlFieldProxy& aTarget);
// aTarget := aSource's bytes and NULL bit (a pair krCopiedSourceField or krStoredAlike gave), in the
// owners' record buffers.
void krCopyFieldValue(const TkrSqlFieldProxy& aSource, TkrSqlFieldProxy& aTarget);

// The field types whose key fields are text key fields.
bool krIsTextKeyType(TkrFieldType aType) noexcept;
// aText without blanks at both ends.
std::u16string krTrimBlanks(std::u16string_view aText);
// Orders a temporary table by aIndex (duplicates allowed): the index is added, or the records are
// sorted when its key does not fit a page. 0 or the engine's code.
uint32_t krSortTemporaryTable(TkrSqlTableProxy& aTable, TkrIndexDescriptor& aIndex);
}  // namespace kr
