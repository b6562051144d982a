/*
 * Turns the ORDER BY of a SELECT into an order of its result rows. The items are tree nodes that
 * can be copied, compared, streamed and written as text; names the selection lacks become hidden
 * result columns, and each item is then resolved to a result field and becomes one key field of an
 * index descriptor. That descriptor is handed to the row builder as the wanted order or drives a
 * sort, on the temporary table or over record images in memory. The images share the table's
 * record buffer, a byte budget and one key engine, which SetOrder must install before records are
 * sorted or added as distinct.
 */
#include "engine/sql/query/sql_order_by.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <typeinfo>
#include <utility>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/indices_descriptors.h"
#include "engine/dictionary/key_engine_base.h"
#include "engine/dictionary/key_engines.h"
#include "engine/dictionary/locale_descriptor.h"
#include "engine/dictionary/native_bytes.h"
#include "engine/foundation/exceptions.h"
#include "engine/foundation/locales.h"
#include "engine/server/server_table_cursor.h"
#include "engine/sql/expr/aggregates.h"
#include "engine/sql/expr/arithmetic.h"
#include "engine/sql/expr/conditions.h"
#include "engine/sql/expr/direct_column.h"
#include "engine/sql/expr/factors.h"
#include "engine/sql/expr/predicates.h"
#include "engine/sql/expr/value_rules.h"
#include "engine/sql/proxy/sql_field_proxy.h"
#include "engine/sql/proxy/sql_table_proxy.h"
#include "engine/sql/query/sql_group_columns.h"
#include "engine/sql/query/sql_select_rewrites.h"
#include "engine/sql/tree/psm_stream.h"
#include "engine/sql/tree/sql_field_ref.h"
#include "engine/storage/deadline.h"
#include "platform/text.h"

namespace kr {

namespace {

// Both names are upper-cased before they are compared, so "Id" and "ID" are one name.
bool SameNameLocale(std::u16string_view a, std::u16string_view b) {
    return LocaleUpperCase(a, nullptr) == LocaleUpperCase(b, nullptr);
}

// Drops each double quote wherever it stands, which lets it work on qualified names too: t."order
// date" becomes t.order date.
std::u16string StripQuotes(std::u16string_view aName) {
    std::u16string name;
    for (char16_t c : aName)
        if (c != u'"') name += c;
    return name;
}

// The part after the first dot, the whole name without one.
std::u16string AfterDot(std::u16string_view aName) {
    // Splits at the first dot: "a.b.c" gives "b.c", and "a" stays "a".
    const size_t dot = aName.find(u'.');
    return std::u16string(dot == std::u16string_view::npos ? aName : aName.substr(dot + 1));
}

// The column reference of a selection that is just one column, nullptr otherwise (-t.a is no column).
TkrSqlFieldRef* ColumnRefOf(TkrSqlSimpleExpression* aExpression) { return krPlainColumnOf(aExpression); }

// The text a selection's column is written as ("t.a", "a").
std::u16string ColumnText(TkrSqlFieldRef& aReference) {
    // No quotes are added here, so the text compares directly with a name that has been through
    // StripQuotes.
    const std::u16string table = aReference.TableNameStr();
    return table.empty() ? aReference.FieldNameStr() : table + u"." + aReference.FieldNameStr();
}

// The cast is unchecked: the column's Info has to be a TkrSqlSimpleExpression, and aIndex has to
// lie within the list.
TkrSqlSimpleExpression* ColumnExpression(const TkrColumnList& aColumns, int32_t aIndex) {
    return static_cast<TkrSqlSimpleExpression*>(aColumns.GetColumn(aIndex).Info());
}

// The table name of a FROM item labelled aLabel (its alias, else its name); empty when none is.
const TkrSqlTableRef* TableRefByLabel(const TkrSqlSELECT& aSelect, std::u16string_view aLabel) {
    // FROM items are tried in their order, and the first one with the label wins.
    for (int32_t i = 0; i < aSelect.TableRefCount(); ++i)
        if (krSameTextAscii(aSelect.TableRef(i)->Label(), aLabel)) return aSelect.TableRef(i);
    return nullptr;
}

// The result column a qualified name "q.c" is written as in the selection: a column written as the
// name itself, else as the qualifier's table name and c; -1 when none is.
int32_t WrittenColumn(const TkrSqlSELECT& aSelect, std::u16string_view aName) {
    // The first pass takes the selection as written: for ORDER BY x.a it finds a column written
    // "x.a".
    const TkrColumnList& columns = aSelect.ColumnList();
    for (int32_t i = 0; i < columns.Count(); ++i)
        if (TkrSqlFieldRef* reference = ColumnRefOf(ColumnExpression(columns, i)))
            if (SameNameLocale(krTrimBlanks(ColumnText(*reference)), aName)) return i;
    // Callers pass a name with a dot. Without one, dot would be npos and the substr(dot) below
    // would throw.
    const size_t dot = aName.find(u'.');
    const TkrSqlTableRef* item = TableRefByLabel(aSelect, aName.substr(0, dot));
    // A FROM item without a table name offers no second spelling to look for.
    if (item == nullptr || item->TableNameStr().empty()) return -1;
    // substr(dot) keeps the dot: with FROM orders x, the name "x.a" becomes "orders.a", which
    // finds a column written with the table's name although the ORDER BY uses the alias.
    const std::u16string named = item->TableNameStr() + std::u16string(aName.substr(dot));
    for (int32_t i = 0; i < columns.Count(); ++i)
        if (TkrSqlFieldRef* reference = ColumnRefOf(ColumnExpression(columns, i)))
            if (SameNameLocale(krTrimBlanks(ColumnText(*reference)), named)) return i;
    return -1;
}

// The first result column whose name is aColumn, or whose name after its first dot is (the whole
// name, so that "id" never stands for "T.IDX"); -1 when none is.
int32_t ColumnByNameAfterDot(const TkrColumnList& aColumns, std::u16string_view aColumn) {
    // Columns are tried in list order, so of "T.a" and "U.a" a search for "a" gives the one
    // further left.
    for (int32_t i = 0; i < aColumns.Count(); ++i) {
        const std::u16string name = aColumns.GetColumn(i).Name();
        if (SameNameLocale(name, aColumn) ||
            (name.find(u'.') != std::u16string::npos && SameNameLocale(AfterDot(name), aColumn)))
            return i;
    }
    return -1;
}

}  // namespace

// Blanks are plain spaces; tabs and line ends stay. A text of nothing but spaces gives an empty
// string.
std::u16string krTrimBlanks(std::u16string_view aText) {
    const size_t first = aText.find_first_not_of(u' ');
    if (first == std::u16string_view::npos) return {};
    // The length runs from the first to the last other character, both included: in "  ab " they
    // stand at 2 and 3, which gives 3 - 2 + 1 = 2.
    return std::u16string(aText.substr(first, aText.find_last_not_of(u' ') - first + 1));
}

namespace {

// The class objects are compared by address, so a descendant of Node does not match. A descendant
// could treat its value differently, and code that looks through a node must not pass over that.
template <class Node>
bool IsExactly(const TkrSqlNode& aNode) noexcept {
    return &aNode.ClassType() == &Node::StaticClass();
}

// The expression inside the condition wrappers around aExpression (a parenthesis, a selection item read
// as a condition) while each wrapper hands the inner value on as it reads it: one term and one factor at
// every level, no unary minus, no NOT, no known value, a bare predicate of one expression (or one whose
// types are checked already) that is not Boolean.
TkrSqlSimpleExpression* PassedOnValue(TkrSqlSimpleExpression* aExpression, TkrSqlContext* aContext) {
    // Each pass removes one wrapper, so ((a)) takes two. The first level that would change the
    // value ends the walk, and the expression reached so far is returned.
    while (aExpression->TermCount() == 1 && aExpression->Term(0)->FactorCount() == 1) {
        TkrSqlFac* wrapper = aExpression->Term(0)->Factor(0);
        if (!IsExactly<TkrSqlFacCond>(*wrapper) || wrapper->UnaryMinus()) break;
        // The exact class was tested just above, which is what makes this static_cast valid.
        const TkrSqlCondExp* condition = static_cast<TkrSqlFacCond*>(wrapper)->Condition();
        if (condition == nullptr || condition->CondTermCount() != 1) break;
        const TkrSqlCondTerm* term = condition->CondTerm(0);
        if (term->CondFactorCount() != 1 || term->ctKnownValue != kvUnknown) break;
        const TkrSqlCondFactor* factor = term->CondFactor(0);
        TkrSqlCP* primary = factor->CondPrimary();
        if (factor->FUnaryNot || factor->cfKnownValue != kvUnknown || primary == nullptr ||
            !IsExactly<TkrSqlCPSimple>(*primary) || !primary->IsBareExpression() ||
            primary->IsBoolean(aContext))
            break;
        // The type check of a bare predicate with one expression only notes that expression's type
        // details for comparisons it does not make.
        auto& bare = static_cast<TkrSqlCPSimple&>(*primary);
        if (!bare.TypeChecked && bare.SimpleExp2() != nullptr) break;
        aExpression = bare.SimpleExp1();
    }
    return aExpression;
}

}  // namespace

// Null and Boolean expressions come back as they are. A plain column goes through
// krValueExpression, and anything else has its pass-through wrappers taken off by PassedOnValue.
TkrSqlSimpleExpression* krRowValueExpression(TkrSqlSimpleExpression* aExpression, TkrSqlContext* aContext) {
    if (aExpression == nullptr) return aExpression;
    if (krPlainColumnOf(aExpression) != nullptr)
        return aExpression->GetType(aContext) == krtBoolean ? aExpression : krValueExpression(aExpression);
    return aExpression->GetType(aContext) == krtBoolean ? aExpression : PassedOnValue(aExpression, aContext);
}

// Tells whether a value can move from one field to the other as raw bytes. The dynamic types must
// be exactly TkrSqlFieldProxy, since a derived proxy may read or write its value in a way of its
// own.
bool krStoredAlike(const TkrSqlFieldProxy& aSource, const TkrSqlFieldProxy& aTarget) {
    if (typeid(aTarget) != typeid(TkrSqlFieldProxy) || aTarget.IsBlob() ||
        typeid(aSource) != typeid(TkrSqlFieldProxy) || aSource.IsBlob())
        return false;
    // A text without padding is stored alike when the code page is the same too: reading and writing
    // it again would give its bytes back.
    if (!krIsDirectNumberField(aSource) && !(krIsDirectTextField(aSource) && aTarget.GetDecimals() == 0 &&
                                             aSource.GetCodepage() == aTarget.GetCodepage()))
        return false;
    // Type, real type and buffer length must all agree. A 4-byte number and an 8-byte target, for
    // instance, need a conversion, so the pair is refused.
    return aSource.GetType() == aTarget.GetType() && aSource.GetRealType() == aTarget.GetRealType() &&
           aSource.FieldBufferLength() == aTarget.FieldBufferLength();
}

// Finds the field whose bytes can be copied in place of evaluating the expression, trying a number
// field first and a text field second. A nullptr result means that the value cannot be taken over
// as bytes.
TkrSqlFieldProxy* krCopiedSourceField(TkrSqlSimpleExpression* aExpression, TkrSqlFieldProxy& aTarget,
                                      TkrSqlContext* aContext) {
    if (aExpression == nullptr || typeid(aTarget) != typeid(TkrSqlFieldProxy) || aTarget.IsBlob())
        return nullptr;
    TkrSqlFieldProxy* source = krDirectSourceField(*aExpression, aContext);
    if (source == nullptr) source = krDirectTextField(*aExpression, aContext);
    return source != nullptr && krStoredAlike(*source, aTarget) ? source : nullptr;
}

// Converts nothing and checks nothing itself: the pair must have passed krStoredAlike, as a field
// returned by krCopiedSourceField has.
void krCopyFieldValue(const TkrSqlFieldProxy& aSource, TkrSqlFieldProxy& aTarget) {
    aTarget.SetStoredBytes(aSource.StoredBytes());
}

// BuildOrderByIndex gives fields of these types a text key field, which carries a locale and the
// ignore-case setting; other fields get a plain one.
bool krIsTextKeyType(TkrFieldType aType) noexcept {
    return krFieldTypeIn(aType, krStringFieldTypes | krFieldTypeBit(krtChar) | krFieldTypeBit(krtWideChar));
}

// Returns 0 when the table's records are in the order of aIndex, else an error code for the caller
// to throw. The descriptor passed in is changed, as its duplicates setting is overwritten.
uint32_t krSortTemporaryTable(TkrSqlTableProxy& aTable, TkrIndexDescriptor& aIndex) {
    if (!aTable.IsTemp()) throw EkrInternalSQLException(u"Error setting sorting index");
    // Rows may tie in the order, so the key must accept duplicates.
    aIndex.SetDups(idAll);
    // A table without indexes has its records put in order by the engine's merge sort (spilling to
    // temporary storage), so that they are read in order without an index; a table with indexes, and an
    // order that leaves out the records with (or without) NULLs, gets the order as an index of its own.
    bool filters = false;
    // A key that is not a TkrCompKeyDescriptor is taken to filter nothing. One filtering key field
    // is enough to rule the record sort out as the first choice.
    if (const auto* key = dynamic_cast<const TkrCompKeyDescriptor*>(&aIndex.KeyDescriptor()))
        for (int32_t i = 0; i < key->KeyFieldCount(); ++i)
            filters = filters || key->KeyFields(i).NullBehaviour() == nbFilterNull ||
                      key->KeyFields(i).NullBehaviour() == nbFilterNonNull;
    // A sort that reports an error does not end the matter: the same order is then tried as an
    // index.
    if (!filters && aTable.IndexCount() <= 1 && aTable.TableCursor().stcSortRecords(aIndex) == 0) return 0;
    if (aTable.AddAndSetIndex(aIndex)) return 0;
    // Reached when the index could not be set up. The code of this sort is what the caller gets to
    // report, or 0 if it works after all.
    return aTable.TableCursor().stcSortRecords(aIndex);
}

// --- TkrSqlOrderColumn ------------------------------------------------------------------------------------

std::u16string TkrSqlOrderColumn::QualifiedName() const {
    // Only the column part is quoted, and only when it holds a space or is a reserved word: "order
    // date" of table t gives t."order date". Code that compares such names runs StripQuotes over
    // them first.
    std::u16string column = FieldNameStr();
    if (column.find(u' ') != std::u16string::npos || IsReservedWord(column)) column = u"\"" + column + u"\"";
    const std::u16string table = TableNameStr();
    return table.empty() ? column : table + u"." + column;
}

// The result tells whether the reference has a qualifier at all. The column name is added to the
// list just when that qualifier is aAliasName, so a reference to another table answers true and
// adds nothing.
bool TkrSqlOrderColumn::AllColumnReferencesQualified(std::u16string_view aAliasName,
                                                     std::vector<std::u16string>& aQualRefList) const {
    const std::u16string table = TableNameStr();
    if (table.empty()) return false;
    if (krSameTextAscii(table, aAliasName)) aQualRefList.push_back(FieldNameStr());
    return true;
}

void TkrSqlOrderColumn::Assign(const TkrSqlNode& aSource) {
    if (!aSource.Is<TkrSqlOrderColumn>()) RaiseNotCompatible(aSource);
    AssignNames(static_cast<const TkrSqlOrderColumn&>(aSource));
}

// Names are compared as written: "a" and "t.a" are unequal even where both mean the same column.
bool TkrSqlOrderColumn::Equals(const TkrSqlNode& aNode) const {
    if (!aNode.Is<TkrSqlOrderColumn>()) return false;
    const auto& other = static_cast<const TkrSqlOrderColumn&>(aNode);
    return SameNameLocale(TableNameStr(), other.TableNameStr()) &&
           SameNameLocale(FieldNameStr(), other.FieldNameStr());
}

// The text starts with a blank; TkrSqlOrderItem::ToString trims it off. Names are given without
// quotes, unlike in QualifiedName.
std::u16string TkrSqlOrderColumn::ToString() const {
    const std::u16string table = TableNameStr();
    return u" " + (table.empty() ? u"" : table + u".") + FieldNameStr();
}

// A column reference has no children, so the flag for nested nodes makes no difference here.
void TkrSqlOrderColumn::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool) {
    aCallback(*this, aUserData);
}

// --- TkrSqlOrderItem --------------------------------------------------------------------------------------

TkrSqlOrderItem::~TkrSqlOrderItem() = default;

// Takes ownership; flags held before are destroyed, and null removes them.
void TkrSqlOrderItem::SetCompareFlags(std::unique_ptr<TkrSqlCompareFlags> aFlags) {
    FCompareFlags = std::move(aFlags);
}

std::u16string TkrSqlOrderItem::CollationNameStr() const { return StripQuotes(FCollationName.Get()); }

// The locale number and the collation name are both handed on, and krCollationLocale settles the
// locale from them. BuildOrderByIndex asks for it just when at least one of the two is set.
uint32_t TkrSqlOrderItem::Locale() { return krCollationLocale(FLocaleInt, CollationNameStr()); }

void TkrSqlOrderItem::Assign(const TkrSqlNode& aSource) {
    if (!aSource.Is<TkrSqlOrderItem>()) RaiseNotCompatible(aSource);
    const auto& source = static_cast<const TkrSqlOrderItem&>(aSource);
    // Column and flags are cloned with this item as their parent, so the copy shares no nodes with
    // its source. An item by number has no column, and null stays null.
    FColumn = source.FColumn ? CloneNodeAs(*source.FColumn, this) : nullptr;
    FIndex = source.FIndex;
    FDescending = source.FDescending;
    FIgnoreCase = source.FIgnoreCase;
    FCompareFlags = source.FCompareFlags ? CloneNodeAs(*source.FCompareFlags, this) : nullptr;
    FLocaleInt = source.FLocaleInt;
    FNullBehaviour = source.FNullBehaviour;
    FCollationName = source.FCollationName;
}

bool TkrSqlOrderItem::Equals(const TkrSqlNode& aNode) const {
    if (!aNode.Is<TkrSqlOrderItem>()) return false;
    const auto& other = static_cast<const TkrSqlOrderItem&>(aNode);
    return FDescending == other.FDescending && FIndex == other.FIndex &&
           NodesIdentical(FColumn.get(), other.FColumn.get()) && FIgnoreCase == other.FIgnoreCase &&
           NodesIdentical(FCompareFlags.get(), other.FCompareFlags.get()) && FLocaleInt == other.FLocaleInt &&
           FNullBehaviour == other.FNullBehaviour;
}

// Reads the values in exactly the order in which SaveToStream writes them; a change to one needs
// the same change in the other.
void TkrSqlOrderItem::LoadFromStream(TkrSqlPSMReader& aStream) {
    FColumn = aStream.ReadNodeAs<TkrSqlOrderColumn>(this);
    FDescending = aStream.ReadBool();
    FIndex = aStream.ReadInt();
    FIgnoreCase = aStream.ReadBool();
    // The class is checked while the unique_ptr still owns the node, so a node of the wrong class
    // is freed when the error is raised.
    std::unique_ptr<TkrSqlNode> flags = aStream.ReadNodeOpt(this);
    if (flags != nullptr && !flags->Is<TkrSqlCompareFlags>()) RaiseNotCompatible(*flags);
    FCompareFlags.reset(static_cast<TkrSqlCompareFlags*>(flags.release()));
    FLocaleInt = aStream.ReadInt();
    // Checked before the cast because the value is used later without a test: ToString takes it as
    // an array index.
    const int32_t nulls = aStream.ReadInt();
    if (nulls < nbTop || nulls > nbFilterNonNull)
        throw EkrInternalSQLException(u"Stored ORDER BY item with an unknown NULL placement: %d", {nulls});
    FNullBehaviour = static_cast<TkrNullBehaviour>(nulls);
    FCollationName.Set(aStream.ReadLString());
    // An item by number is stored with a column that has no name.
    if (FColumn->FieldNameStr().empty() && FIndex > 0) FColumn.reset();
}

void TkrSqlOrderItem::SaveToStream(TkrSqlPSMWriter& aStream) const {
    if (FColumn) {
        aStream.WriteNode(*FColumn);
    } else {
        // LoadFromStream expects a column node in first place, so an item by number writes a
        // nameless one, which the reader drops again when FIndex is above 0. The const_cast serves
        // the constructor, which wants a non-const parent.
        TkrSqlOrderColumn none(const_cast<TkrSqlOrderItem*>(this));
        aStream.WriteNode(none);
    }
    aStream.WriteBool(FDescending);
    aStream.WriteInt(FIndex);
    aStream.WriteBool(FIgnoreCase);
    aStream.WriteNodeOpt(FCompareFlags.get());
    aStream.WriteInt(FLocaleInt);
    aStream.WriteInt(FNullBehaviour);
    // The collation is stored without its quotes.
    aStream.WriteLString(CollationNameStr());
}

// Builds the item as SQL text: an item by number with FIndex 2 that descends gives " 2 DESC", an
// ascending column just its name.
std::u16string TkrSqlOrderItem::ToString() const {
    std::u16string text = FColumn ? krTrimBlanks(FColumn->ToString()) : u" " + os::IntToStr(FIndex);
    if (FDescending) text += u" DESC";
    if (FLocaleInt != 0) text += u" LOCALE " + os::IntToStr(FLocaleInt);
    if (FIgnoreCase) text += u" IGNORE CASE";
    if (FCompareFlags) text += FCompareFlags->ToString();
    // Indexed by FNullBehaviour, so the entries must stand in the order of the enumeration's
    // values. The first is empty because that placement is the one an item has without a NULLS
    // clause.
    static constexpr const char16_t* kNulls[] = {u"", u" NULLS LAST", u" NULLS AS ASCEND", u" NO NULLS",
                                                 u" NULLS ONLY"};
    text += kNulls[FNullBehaviour];
    return text;
}

// The item is reported before its column.
void TkrSqlOrderItem::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    aCallback(*this, aUserData);
    if (FColumn) FColumn->Traverse(aCallback, aUserData, aIncludeNested);
}

// --- TkrSqlOrderList --------------------------------------------------------------------------------------

bool TkrSqlOrderList::RefersTo2(std::u16string_view aTableName, std::u16string_view aColumnName) const {
    // An unqualified column counts as a reference to whichever table is asked about, since nothing
    // says it is not. Items by number name no column and are passed over.
    for (TkrSqlOrderItem* item : *this) {
        const TkrSqlOrderColumn* column = item->Column();
        if (column == nullptr || !krSameTextAscii(column->FieldNameStr(), aColumnName)) continue;
        if (column->TableNameStr().empty() || krSameTextAscii(column->TableNameStr(), aTableName))
            return true;
    }
    return false;
}

// Gives " a, b": a blank before the first item and a comma before each later one.
std::u16string TkrSqlOrderList::ToString() const {
    std::u16string text;
    for (size_t i = 0; i < size(); ++i) text += (i == 0 ? u" " : u", ") + (*this)[i]->ToString();
    return text;
}

// --- TkrSqlColumnScope ------------------------------------------------------------------------------------

void TkrSqlColumnScope::AddColumn(std::u16string_view aColumnName) {
    // A name already present is not added again, so positions equal result column numbers only
    // while no name repeats. RequestOrder compares the counts to find that out.
    if (FindColumn(aColumnName, false) < 0) FNames.emplace_back(aColumnName);
}

// The leading control character marks a name that no field has, and the position keeps two
// computed columns apart: position 2 with name "a" gives the mark followed by "2a".
std::u16string TkrSqlColumnScope::ComputedName(int32_t aPosition, std::u16string_view aName) {
    return u"\u0001" + os::IntToStr(aPosition) + std::u16string(aName);
}

// A position outside the list is simply not computed; no error is raised. The emptiness test comes
// before the look at the first character.
bool TkrSqlColumnScope::IsComputedColumn(int32_t aPosition) {
    return aPosition >= 0 && static_cast<size_t>(aPosition) < FNames.size() && !FNames[aPosition].empty() &&
           FNames[aPosition][0] == u'\u0001';
}

// Returns the position of the first match. When the name is missing, aMustExist decides between an
// exception and -1.
int32_t TkrSqlColumnScope::FindColumn(std::u16string_view aColumnName, bool aMustExist) {
    for (size_t i = 0; i < FNames.size(); ++i)
        if (SameNameLocale(FNames[i], aColumnName)) return static_cast<int32_t>(i);
    if (aMustExist) throw EkrInternalSQLException(u"Unknown column in ORDER BY clause:%s", {aColumnName});
    return -1;
}

// --- Ordering of a SELECT ---------------------------------------------------------------------------------

std::vector<std::u16string> TkrSqlSelectOrdering::HiddenOrderColumns(TkrSqlSELECT& aSelect) {
    // Collects the names that the ORDER BY uses and no result column delivers. The tests go from
    // exact to loose: the column's own name, the text it is written as, then its name after the
    // dot.
    std::vector<std::u16string> hidden;
    if (!aSelect.FOrderList) return hidden;
    const TkrColumnList& columns = aSelect.ColumnList();
    for (TkrSqlOrderItem* item : *aSelect.FOrderList) {
        // An item by number refers to a column that is already in the result.
        if (item->Column() == nullptr) continue;
        const std::u16string name = StripQuotes(item->Column()->QualifiedName());
        if (columns.Exists(name)) continue;
        if (name.find(u'.') != std::u16string::npos) {
            if (WrittenColumn(aSelect, name) >= 0) continue;
            // The name after the dot is not enough: with u.a selected, ORDER BY t.a finds a column
            // "a", but it belongs to u, so t.a has to be added. A computed column, or one written
            // without a table, is accepted as it is.
            if (TableRefByLabel(aSelect, name.substr(0, name.find(u'.'))) != nullptr &&
                ColumnByNameAfterDot(columns, AfterDot(name)) >= 0 && [&] {
                    // Only a column of that table delivers it.
                    const int32_t i = ColumnByNameAfterDot(columns, AfterDot(name));
                    TkrSqlFieldRef* reference = ColumnRefOf(ColumnExpression(columns, i));
                    return reference == nullptr || reference->TableNameStr().empty() ||
                           krSameTextAscii(reference->TableNameStr(), name.substr(0, name.find(u'.')));
                }())
                continue;
        } else if (ColumnByNameAfterDot(columns, name) >= 0) {
            continue;
        }
        // ORDER BY b, B needs just one hidden column.
        const bool listed = std::any_of(hidden.begin(), hidden.end(), [&](const std::u16string& aName) {
            return SameNameLocale(aName, name);
        });
        if (!listed) hidden.push_back(name);
    }
    // Sorting makes the order of the added columns independent of the order in which the ORDER BY
    // names them.
    std::sort(hidden.begin(), hidden.end(), [](const std::u16string& a, const std::u16string& b) {
        return LocaleUpperCase(a, nullptr) < LocaleUpperCase(b, nullptr);
    });
    return hidden;
}

void TkrSqlSelectOrdering::AddHiddenOrderColumns(TkrSqlSELECT& aSelect, TkrSqlContext* aContext) {
    // The whole list is computed before the first column is added, so a column added here cannot
    // affect which names count as missing.
    for (const std::u16string& name : HiddenOrderColumns(aSelect)) {
        const size_t dot = name.find(u'.');
        // A column that no FROM table has is refused where the ORDER BY names it.
        bool known = false;
        // A qualified name is looked up only in the FROM item with that label, an unqualified one
        // in each item until a table has the field.
        for (int32_t i = 0; i < aSelect.TableRefCount() && !known; ++i) {
            const TkrSqlTableRef& item = *aSelect.TableRef(i);
            if (dot != std::u16string::npos && !krSameTextAscii(item.Label(), name.substr(0, dot))) continue;
            known = item.Table() != nullptr && item.Table()->FieldByName(AfterDot(name)) != nullptr;
        }
        // The list of names carries no source position, so the items are searched again for the
        // one that has this name, to put its location into the message.
        if (!known) {
            std::u16string location;
            for (TkrSqlOrderItem* item : *aSelect.FOrderList)
                if (item->Column() != nullptr &&
                    SameNameLocale(StripQuotes(item->Column()->QualifiedName()), name))
                    location = item->Column()->FieldNameLoc();
            aSelect.RaiseUnknownColumn(name + location);
        }
        // A hidden column would take part in telling the rows apart: SELECT DISTINCT a ... ORDER BY b
        // would answer a once for every b.
        if (aSelect.FDistinct)
            throw EkrInternalSQLException(
                u"For DISTINCT queries, ORDER BY can list only items present in the selection list");
        // The part before the dot becomes the table of the reference; a name without a dot gets an
        // empty table name.
        std::unique_ptr<TkrSqlSimpleExpression> expression = krColumnExpression(
            &aSelect, dot != std::u16string::npos ? name.substr(0, dot) : u"", AfterDot(name), false);
        // Binding it now reports a column that no table has.
        (void)expression->GetType(aContext);
        // Added under the name without quotes, the same form in which OrderColumnFieldIndex looks
        // it up later.
        aSelect.FColumnList.AddColumn(name, std::move(expression), true);
    }
}

// Works in two steps: the ORDER BY name is resolved to a result column, and that column to a field
// of the result table, whose name may differ from the column's. A name that fits nowhere ends in
// RaiseUnknownColumn.
int32_t TkrSqlSelectOrdering::OrderColumnFieldIndex(TkrSqlSELECT& aSelect, TkrSqlTableProxy& aResult,
                                                    std::u16string_view aName) {
    const TkrColumnList& columns = aSelect.ColumnList();
    const TkrFieldsDescriptor& fields = aResult.FieldsDescriptor();
    const std::u16string name = StripQuotes(aName);
    const std::u16string unqualified = AfterDot(name);
    int32_t column = columns.IndexOf(name);
    // A qualified name is first sought as the selection writes it, under its alias or its table
    // name.
    if (column < 0 && name.find(u'.') != std::u16string::npos) {
        column = WrittenColumn(aSelect, name);
        if (column < 0) {
            const TkrSqlTableRef* item = TableRefByLabel(aSelect, name.substr(0, name.find(u'.')));
            // Before the qualifier is dropped, it must be the label of a FROM item whose table has
            // the column. Otherwise ORDER BY z.a would quietly sort by some other table's a.
            if (item == nullptr || item->Table() == nullptr ||
                item->Table()->FieldByName(unqualified) == nullptr)
                aSelect.RaiseUnknownColumn(name);
            column = ColumnByNameAfterDot(columns, unqualified);
            if (column < 0) {
                // No result column matches, but the result table may still hold a field under the
                // bare name.
                const int32_t field = fields.GetFieldFromName(unqualified);
                if (field < 0) aSelect.RaiseUnknownColumn(name);
                return field;
            }
        }
    } else if (column < 0) {
        // An unqualified name may also mean a column that carries a qualifier: ORDER BY a finds
        // "T.a".
        column = ColumnByNameAfterDot(columns, name);
        if (column < 0) aSelect.RaiseUnknownColumn(unqualified);
    }
    // The field is sought under the column's own name first, then under the bare name; only after
    // both fail are the fields compared by the part after their dot.
    int32_t field = fields.GetFieldFromName(columns.GetColumn(column).Name());
    if (field < 0) field = fields.GetFieldFromName(unqualified);
    if (field >= 0) return field;
    // Fields named "<table>.<column>": one whose part after the dot is the column.
    int32_t found = -1, count = 0;
    // All fields are visited, not just up to the first hit, because a second hit makes the name
    // ambiguous: with fields "T.a" and "U.a", a bare a cannot be decided.
    for (int32_t i = 0; i < fields.FieldCount(); ++i)
        if (SameNameLocale(AfterDot(fields.FieldDescriptor(i).Name()), unqualified)) {
            found = i;
            ++count;
        }
    if (count > 1)
        throw EkrInternalSQLException(u"Ambiguous unqualified column reference: \"%s\"", {unqualified});
    if (found < 0) aSelect.RaiseUnknownColumn(unqualified);
    return found;
}

// Makes one key field for each ORDER BY item, in the order of the list, so the first item weighs
// most. The descriptor belongs to no table, and its numbers are field numbers of aResult.
// FOrderList must exist; the callers in this class test for it.
std::unique_ptr<TkrIndexDescriptor> TkrSqlSelectOrdering::BuildOrderByIndex(TkrSqlSELECT& aSelect,
                                                                            TkrSqlTableProxy& aResult) {
    std::unique_ptr<TkrIndexDescriptor> index = TkrIndexDescriptor::CreateStandalone(0, u"OrderByIndex", 0);
    auto& key = static_cast<TkrCompKeyDescriptor&>(index->KeyDescriptor());
    const TkrFieldsDescriptor& fields = aResult.FieldsDescriptor();
    for (TkrSqlOrderItem* item : *aSelect.FOrderList) {
        int32_t number;
        if (item->Column() != nullptr) {
            const std::u16string name = item->Column()->QualifiedName();
            number = OrderColumnFieldIndex(aSelect, aResult, name);
            if (number < 0 || number >= fields.FieldCount())
                throw EkrInternalSQLException(u"Can't resolve order column '" + name + u"' at " +
                                              item->Column()->FieldNameLoc());
        } else {
            // ORDER BY counts from 1 and fields from 0, so ORDER BY 1 is field 0. Zero, a negative
            // number or one past the last field is refused.
            number = item->FIndex - 1;
            if (number < 0 || number >= fields.FieldCount())
                throw EkrInternalSQLException(u"Column index in ORDER BY out of range: %d", {item->FIndex});
        }
        const TkrFieldDescriptor& field = fields.FieldDescriptor(number);
        TkrKeyFieldDescriptor* keyField;
        if (krIsTextKeyType(field.Type())) {
            auto& text = static_cast<TkrTextKeyFieldDescriptor&>(
                key.Add(number, &TkrExtTextKeyFieldDescriptor::ClassInfo));
            const TkrLocaleDescriptor* used = field.UsedLocaleDescriptor();
            // A locale or collation named by the item replaces that of the field altogether; the
            // field's own locale and flags are used only when the item names neither.
            const bool ownLocale = item->FLocaleInt != 0 || !item->CollationNameStr().empty();
            if (used != nullptr || ownLocale) {
                TkrLocaleDescriptor& locale = text.AddLocaleDescriptor();
                if (ownLocale) {
                    locale.SetLocale(item->Locale());
                } else {
                    locale.SetLocale(used->Locale());
                    locale.SetFlags(used->Flags());
                }
                // Applied after the field's flags were copied, so what the item says wins.
                if (const TkrSqlCompareFlags* flags = item->CompareFlags()) {
                    locale.SetIgnoreKanaType(flags->FIgnoreKanaType);
                    locale.SetIgnoreNonSpace(flags->FIgnoreNonSpace);
                    locale.SetIgnoreSymbols(flags->FIgnoreSymbols);
                    locale.SetIgnoreWidth(flags->FIgnoreWidth);
                    locale.SetUseStringSort(flags->FUseStringSort);
                }
            }
            text.SetIgnoreCase(item->FIgnoreCase);
            keyField = &text;
        } else {
            keyField = &key.Add(number);
        }
        keyField->SetAscend(!item->FDescending);
        // The placement of NULLs is set apart from the direction: DESC alone does not move them.
        keyField->SetNullBehaviour(item->FNullBehaviour);
        const std::vector<std::u16string> custom{u"Name=" + field.Name()};
        keyField->SetCustomStrings(&custom);
    }
    return index;
}

// Sorts by every field first, so that equal rows are neighbours when CopyUnique runs. The table
// passed in is given up and a new one returned. An ORDER BY sort made before this call would be
// undone by the sort on all fields, so it belongs after it.
std::unique_ptr<TkrSqlTableProxy> TkrSqlSelectOrdering::DistinctRows(
    TkrSqlSELECT& aSelect, std::unique_ptr<TkrSqlTableProxy> aResult) {
    std::unique_ptr<TkrIndexDescriptor> all =
        TkrSqlTableProxy::BuildIndexOnAllFields(*aResult->Cursor()->ac_GetDictionary(), true, false);
    if (const uint32_t code = krSortTemporaryTable(*aResult, *all)) throw EkrSqlTableProxyException(code);
    return aResult->CopyUnique(&aSelect, true, aSelect.CopyBlobs(), false, false, true);
}

// Does nothing without an ORDER BY; otherwise the table's records are put in order in place, or an
// error code is thrown.
void TkrSqlSelectOrdering::SortResult(TkrSqlSELECT& aSelect, TkrSqlTableProxy& aResult) {
    if (!aSelect.FOrderList || aSelect.FOrderList->Count() == 0) return;
    std::unique_ptr<TkrIndexDescriptor> index = BuildOrderByIndex(aSelect, aResult);
    if (const uint32_t code = krSortTemporaryTable(aResult, *index)) throw EkrSqlException(code);
}

// Rows that come in the order of an index still need a sort when that index was read backwards,
// because its NULLs then stand at the wrong end.
bool TkrSqlSelectOrdering::NeedsSort(TkrSqlSELECT& aSelect, const TkrSqlRowBuilder& aBuilder) {
    if (!aSelect.FOrderList || aSelect.FOrderList->Count() == 0) return false;
    return aBuilder.SortedState() != ssOrdered || ReadBackwardsOverNulls(aSelect);
}

void TkrSqlSelectOrdering::SortIfUnordered(TkrSqlSELECT& aSelect, TkrSqlTableProxy& aResult,
                                           const TkrSqlRowBuilder& aBuilder) {
    if (!NeedsSort(aSelect, aBuilder)) return;
    aSelect.LogNormal(u"No existing index that matched the ORDER BY clause was found - sorting results");
    SortResult(aSelect, aResult);
}

// Returns nullptr when there is neither ORDER BY nor DISTINCT to gain from it, or when the records
// cannot be kept as plain images.
std::unique_ptr<TkrSqlRowImages> TkrSqlSelectOrdering::KeepRowsInMemory(TkrSqlSELECT& aSelect,
                                                                        TkrSqlTableProxy& aResult) {
    const bool ordered = aSelect.FOrderList && aSelect.FOrderList->Count() > 0;
    if ((!ordered && !aSelect.FDistinct) || !TkrSqlRowImages::Usable(aResult)) return nullptr;
    auto rows = std::make_unique<TkrSqlRowImages>(aResult);
    // DISTINCT needs its order on all fields now, because AddDistinct hashes the key bytes as
    // records arrive. The ORDER BY order can wait until WriteKeptRows.
    if (aSelect.FDistinct) {
        std::unique_ptr<TkrIndexDescriptor> all =
            TkrSqlTableProxy::BuildIndexOnAllFields(*aResult.Cursor()->ac_GetDictionary(), true, false);
        if (!rows->SetOrder(*all)) return nullptr;
    }
    return rows;
}

// Returns whether the rows went to the table in the wanted order. After false they are in the
// table all the same, but still have to be sorted there. With aSort false, or without an ORDER BY,
// they count as ordered already.
bool TkrSqlSelectOrdering::WriteKeptRows(TkrSqlSELECT& aSelect, TkrSqlTableProxy& aResult,
                                         TkrSqlRowImages& aRows, bool aSort) {
    const bool ordered = aSelect.FOrderList && aSelect.FOrderList->Count() > 0;
    bool inOrder = !ordered || !aSort;
    if (!inOrder) {
        std::unique_ptr<TkrIndexDescriptor> index = BuildOrderByIndex(aSelect, aResult);
        // For DISTINCT rows this call also finishes the removal of duplicates under the all-fields
        // order before the ORDER BY order takes its place.
        if (aRows.SetOrder(*index)) {
            aRows.Sort();
            inOrder = true;
        }
    }
    // Runs whether or not an order could be set. It also empties aRows.
    aRows.WriteToTable();
    return inOrder;
}

// An index whose NULLs have a fixed end keeps them there in either direction, so reading it
// backwards moves them to the other end: an ascending index holding NULL, 1, 2 gives 2, 1, NULL,
// while a descending order with NULLs first wants NULL, 2, 1.
bool TkrSqlSelectOrdering::ReadBackwardsOverNulls(TkrSqlSELECT& aSelect) {
    TkrSqlTableProxy* table = aSelect.TableRefCount() == 1 ? aSelect.TableRef(0)->Table() : nullptr;
    if (table == nullptr || !aSelect.FOrderList || aSelect.FOrderList->Count() == 0) return false;
    const TkrSqlIndexProperties props = krReadIndexProperties(*table, table->CurrentIndexName());
    // Without a current index that has segments, nothing was read backwards.
    if (props.Segments.empty()) return false;
    const TkrSqlIndexSegmentInfo& first = props.Segments[0];
    // Ascending equal to FDescending means that index and item run in opposite directions. Only
    // the first segment and the first item are compared.
    return first.Ascending == (*aSelect.FOrderList)[0]->FDescending &&
           (first.NullBehaviour == nbTop || first.NullBehaviour == nbBottom);
}

// Passes the wanted order on to the row builder. It applies to a SELECT from exactly one table; in
// other cases the builder is left as it was.
void TkrSqlSelectOrdering::RequestOrder(TkrSqlSELECT& aSelect, TkrSqlTableProxy& aResult,
                                        TkrSqlRowBuilder& aBuilder, TkrSqlColumnScope& aScope) {
    if (!aSelect.FOrderList || aSelect.FOrderList->Count() == 0 || aSelect.TableRefCount() != 1) return;
    aScope.Clear();
    const TkrColumnList& columns = aSelect.ColumnList();
    for (int32_t i = 0; i < columns.Count(); ++i) {
        // A column of the source reaches the scope by its field's name, the position being the result
        // column's; other columns take their place under a name no field has (the result column of
        // -x.a is named a, and must not take the order of an index on a).
        TkrSqlFieldRef* reference = ColumnRefOf(ColumnExpression(columns, i));
        aScope.AddColumn(reference != nullptr
                             ? reference->FieldNameStr()
                             : TkrSqlColumnScope::ComputedName(i, columns.GetColumn(i).Name()));
    }
    // SELECT a, a adds one name for two columns, so the count is 1 against 2 and the positions no
    // longer match the key's field numbers.
    if (aScope.Count() != columns.Count()) return;  // two columns of one field: no index can tell them
    aBuilder.SetOrderByDescriptor(BuildOrderByIndex(aSelect, aResult));
    // The builder keeps a pointer to the scope, not a copy, so aScope must live as long as the
    // builder uses the order.
    aBuilder.OrderByScope = &aScope;
}

}  // namespace kr

namespace kr {

// --- TkrSqlRowImages --------------------------------------------------------------------------------------

namespace {

// The bytes of one block of records: a block is sorted in the cache.
constexpr size_t kBlockBytes = size_t(256) << 10;
// Compares between two looks at the thread's deadline while sorting.
constexpr uint64_t kComparesPerDeadlineCheck = 65536;
// What a kept record costs besides its bytes: its place in the order, and for DISTINCT a tree node.
constexpr size_t kRowOverhead = sizeof(void*);
// The slots of the hash table are not part of this; AddDistinct counts them separately.
constexpr size_t kDistinctRowOverhead = sizeof(void*) * 2;
// Records sorted through their keys: at least so many, and (past kKeysAnyway keys) at least
// kRowsPerKeyAtLeast records per key.
constexpr size_t kRowsForKeySort = 1024;
// With 8, a set of 80000 records may have up to 10000 different keys before the key sort gives up.
constexpr size_t kRowsPerKeyAtLeast = 8;
// Keys that are numbered whatever the records per key.
constexpr size_t kKeysAnyway = 4096;

// How a key field's value becomes a word whose unsigned order is the key field's order of values.
enum class TWordForm : uint8_t { None, Signed, Unsigned, Float };

// Says where the first key field lies in a record and how to turn it into a word. NULL has no
// word: SortByWords puts those records at one end according to NullsLast.
struct TWordField {
    TWordForm Form = TWordForm::None;
    uint8_t Width = 0;
    bool Ascend = true;
    bool NullsLast = false;
    int32_t Offset = 0;
    int32_t FieldNumber = 0;
};

// The word of the first key field of aEngine; Form None when its compare is not that of a plain number
// where it stands in the record (a derived key-field engine, a converted or cut key, text, a key engine
// of another kind).
TWordField FirstFieldWord(const TkrBaseKeyEngine& aEngine) {
    // Compared by class object, so a derived key engine, which may compare differently, gets no
    // word.
    if (&aEngine.ClassType() != &TkrCompKeyEngine::ClassInfo) return {};
    const auto& engine = static_cast<const TkrCompKeyEngine&>(aEngine);
    if (engine.KeyFieldCount() < 1) return {};
    const TkrCompositeKeyFieldEngine& field = engine.KeyFieldEngine(0);
    // The value must stand in the record exactly as it stands in the key, at full length, and the
    // field must not filter: words are read straight from the record, and every record is kept.
    if (&field.ClassType() != &TkrCompositeKeyFieldEngine::ClassInfo || !field.KeySameAsRecordFormat ||
        field.KeyLength() != field.FieldLength() || field.FilterNull || field.FilterNonNull)
        return {};
    TWordField word;
    if (field.IntegerWidth() != 0) {
        word.Form = field.IntegerSigned() ? TWordForm::Signed : TWordForm::Unsigned;
        word.Width = field.IntegerWidth();
    } else if (field.FieldType() == krtSingle && field.FieldLength() == 4) {
        word.Form = TWordForm::Float;
        word.Width = 4;
    } else if ((field.FieldType() == krtDouble || field.FieldType() == krtDateTime ||
                field.FieldType() == krtInterval) &&
               field.FieldLength() == 8) {
        word.Form = TWordForm::Float;
        word.Width = 8;
    } else {
        // Other types, text among them, have no fixed-width word here and are left to the
        // comparing sort.
        return {};
    }
    word.Ascend = field.Ascend();
    word.NullsLast = field.InvertNull;
    word.Offset = field.FieldOffset();
    word.FieldNumber = field.FieldNumber();
    return word;
}

// The word of a floating-point value of the key field's order: -inf < numbers < +inf < NaN, every NaN
// alike, -0 alike +0.
template <class TWord, class TFloat>
TWord FloatWord(TFloat aValue) noexcept {
    constexpr TWord kSign = TWord(1) << (sizeof(TWord) * 8 - 1);
    // All bits set is above the word of +inf, which is 0xFF800000 in 32 bits. Testing for NaN
    // first also gives those with a sign bit the same word.
    if (std::isnan(aValue)) return ~TWord(0);
    // This looks idle but is not: -0 compares equal to 0 and is replaced by +0, so both get one
    // word.
    if (aValue == 0) aValue = 0;
    const auto bits = std::bit_cast<TWord>(aValue);
    // Positive numbers get the top bit set, negative ones have all bits flipped, so that a larger
    // magnitude gives a smaller word. In 32 bits -1 becomes 0x407FFFFF, 1 becomes 0xBF800000 and 2
    // becomes 0xC0000000, which is their order as unsigned numbers.
    return (bits & kSign) != 0 ? ~bits : bits | kSign;
}

// The word of a field that holds a value: 32 bits wide for fields up to 4 bytes, 64 for wider ones.
template <class TWord>
TWord WordOf(const TWordField& aField, const uint8_t* aRecord) noexcept {
    // Must not be called for a NULL field: the bytes would be read as if they were a value.
    const uint8_t* at = aRecord + aField.Offset;
    TWord word;
    if (aField.Form == TWordForm::Float) {
        if constexpr (sizeof(TWord) == 4)
            word = FloatWord<uint32_t>(krLoadLE<float>(at));
        else
            word =
                FloatWord<uint64_t>(aField.Width == 4 ? double(krLoadLE<float>(at)) : krLoadLE<double>(at));
    } else {
        int64_t value;
        const bool sign = aField.Form == TWordForm::Signed;
        switch (aField.Width) {
            case 1:
                value = sign ? int64_t(krLoadLE<int8_t>(at)) : int64_t(krLoadLE<uint8_t>(at));
                break;
            case 2:
                value = sign ? int64_t(krLoadLE<int16_t>(at)) : int64_t(krLoadLE<uint16_t>(at));
                break;
            case 4:
                value = sign ? int64_t(krLoadLE<int32_t>(at)) : int64_t(krLoadLE<uint32_t>(at));
                break;
            default:
                // At 8 bytes, signed and unsigned values have the same bits; the sign is dealt
                // with below.
                value = krLoadLE<int64_t>(at);
                break;
        }
        word = static_cast<TWord>(value);
        // Flipping the top bit moves the negative values below the others: in 32 bits, -1 turns
        // from 0xFFFFFFFF into 0x7FFFFFFF and 0 into 0x80000000.
        if (sign) word ^= TWord(1) << (sizeof(TWord) * 8 - 1);
    }
    // A descending field flips all bits, so one ascending sort of the words serves both
    // directions.
    return aField.Ascend ? word : TWord(~word);
}

// Sorts aKeys by their high 32 bits, keeping the order of keys alike in them: four passes of a byte each
// (a byte that every key shares costs none).
void SortByHigh32(std::vector<uint64_t>& aKeys) {
    const size_t n = aKeys.size();
    // One pass over the keys counts all four bytes. The counts stay valid between the passes
    // below, which move keys but do not change them.
    std::vector<size_t> counts(4 * 256, 0);
    for (uint64_t key : aKeys)
        for (int digit = 0; digit < 4; ++digit) ++counts[digit * 256 + ((key >> (32 + 8 * digit)) & 0xFF)];
    std::vector<uint64_t> other(n);
    for (int digit = 0; digit < 4; ++digit) {
        size_t* count = counts.data() + digit * 256;
        // A count equal to n means that all keys share this byte and the pass would move nothing.
        // With no keys at all each count equals n, so every pass is skipped.
        if (std::find(count, count + 256, n) != count + 256) continue;
        size_t total = 0;
        // Turns the counts into start positions: counts of 2, 3 and 1 become 0, 2 and 5.
        for (int b = 0; b < 256; ++b) total += std::exchange(count[b], total);
        const int shift = 32 + 8 * digit;
        // Going front to back keeps keys with an equal byte in their present order. The passes run
        // from the lowest byte up and depend on it, since each must preserve what the one before
        // it sorted.
        for (uint64_t key : aKeys) other[count[(key >> shift) & 0xFF]++] = key;
        aKeys.swap(other);
        krCheckThreadDeadline();
    }
}

}  // namespace

// The record length is taken as at least 1 so that the division is defined. A block holds at least
// 16 records however long they are; records of 100 bytes go 2621 to a block.
TkrSqlRowImages::TkrSqlRowImages(TkrSqlTableProxy& aTable, size_t aBudget)
    : FTable(aTable),
      FBudget(aBudget),
      FRecordLen(static_cast<size_t>(std::max(aTable.RecordLen(), 1))),
      FRowsPerBlock(std::max<size_t>(16, kBlockBytes / FRecordLen)) {}

TkrSqlRowImages::~TkrSqlRowImages() = default;

// A kept image is a plain copy of the record buffer, so the record has to hold its values whole.
// Tables with a blob or byte array field are refused.
bool TkrSqlRowImages::Usable(TkrSqlTableProxy& aTable) {
    if (aTable.RecordLen() <= 0 || aTable.Cursor() == nullptr ||
        aTable.Cursor()->ac_GetDictionary() == nullptr)
        return false;
    for (int32_t i = 0; i < aTable.FieldCount(); ++i)
        if (aTable.FieldNC(i)->IsBlob()) return false;
    const TkrFieldsDescriptor& fields = aTable.Cursor()->ac_GetDictionary()->FieldsDescriptor();
    for (int32_t i = 0; i < fields.FieldCount(); ++i)
        if (krIsBlobFieldType(fields.FieldDescriptor(i).Type()) ||
            fields.FieldDescriptor(i).Type() == krtByteArray)
            return false;
    // The key engine reads images by the dictionary's layout, while they are copied with the
    // table's record length, so the two must agree.
    return fields.RecordLength() == aTable.RecordLen();
}

// Installs aIndex as the order for sorting and comparing. On false the former order stays in
// force. An order that filters NULLs is refused, since it would leave records out and the images
// are all kept.
bool TkrSqlRowImages::SetOrder(TkrIndexDescriptor& aIndex) {
    if (const auto* key = dynamic_cast<const TkrCompKeyDescriptor*>(&aIndex.KeyDescriptor()))
        for (int32_t i = 0; i < key->KeyFieldCount(); ++i)
            if (key->KeyFields(i).NullBehaviour() == nbFilterNull ||
                key->KeyFields(i).NullBehaviour() == nbFilterNonNull)
                return false;
    // Has to come before the key engine is replaced: pending duplicates are found by the order
    // under which the records were added.
    TakeDistinctOrder();
    // The key engine is made as the merge sort makes its own: over a copy of the layout whose only index
    // is the order.
    aIndex.SetDups(idAll);
    std::unique_ptr<TkrDataDictionary> dictionary;
    std::unique_ptr<TkrBaseKeyEngine> engine;
    try {
        dictionary = std::make_unique<TkrDataDictionary>();
        dictionary->AssignFieldsForRecords(*FTable.Cursor()->ac_GetDictionary());
        dictionary->AddIndicesDescriptor().AddIndex(aIndex);
        dictionary->MakeReadOnly();
        if (TkrBaseKeyEngine::TryCreateFor(
                dictionary->IndicesDescriptor()->IndexDescriptor(0).KeyDescriptor(), engine) != 0)
            return false;
    } catch (const EkrBaseException&) {
        // The temporary table's sort reports what does not sort.
        return false;
    }
    // A creation that reports success but yields no engine counts as failure too.
    if (engine == nullptr) return false;
    // The bytes of the key fields: records alike in them are alike in the order.
    std::vector<TKeyBytes> keyBytes;
    // The list stays empty for another kind of key or a field number outside the table. An empty
    // list switches off SortByKeys and the same-key flag of ForEach.
    if (const auto* key = dynamic_cast<const TkrCompKeyDescriptor*>(&aIndex.KeyDescriptor()))
        for (int32_t i = 0; i < key->KeyFieldCount(); ++i) {
            const int32_t number = key->KeyFields(i).FieldNumber();
            if (number < 0 || number >= FTable.FieldCount()) {
                keyBytes.clear();
                break;
            }
            const TkrSqlFieldProxy& field = *FTable.FieldNC(number);
            keyBytes.push_back({number, static_cast<size_t>(field.FieldBufferOffset()),
                                static_cast<size_t>(field.FieldBufferLength())});
        }
    // The members change only here, after everything has succeeded. The old engine is released
    // before the old dictionary from which it was made.
    FKeyBytes = std::move(keyBytes);
    FKeyEngine = std::move(engine);
    FDictionary = std::move(dictionary);
    return true;
}

uint64_t TkrSqlRowImages::KeyHash(const uint8_t* aRecord) const {
    const TkrFieldsDescriptor& fields = FTable.FieldsDescriptor();
    uint64_t hash = 14695981039346656037ull;
    for (const TKeyBytes& key : FKeyBytes) {
        // A NULL adds a fixed mark in place of the field's bytes. SameKeyBytes ignores the bytes
        // under a NULL, and records equal there must have equal hashes.
        if (fields.IsRecordFieldNullFast(key.Number, aRecord)) {
            hash = (hash ^ 0x9e3779b97f4a7c15ull) * 1099511628211ull;
            continue;
        }
        for (size_t i = 0; i < key.Length; ++i) hash = (hash ^ aRecord[key.Offset + i]) * 1099511628211ull;
    }
    // The key table picks its slot by the low bits of the hash, so the high bits are mixed down
    // into them.
    hash ^= hash >> 33;
    hash *= 0xff51afd7ed558ccdull;
    return hash ^ (hash >> 33);
}

// Stricter than Compare: 0 and -0 differ in their bytes but are equal in the order. NULL matches
// NULL only, whatever bytes lie beneath it.
bool TkrSqlRowImages::SameKeyBytes(const uint8_t* a, const uint8_t* b) const {
    const TkrFieldsDescriptor& fields = FTable.FieldsDescriptor();
    for (const TKeyBytes& key : FKeyBytes) {
        const bool nullA = fields.IsRecordFieldNullFast(key.Number, a);
        if (nullA != fields.IsRecordFieldNullFast(key.Number, b)) return false;
        if (!nullA && std::memcmp(a + key.Offset, b + key.Offset, key.Length) != 0) return false;
    }
    return true;
}

const TkrSqlRowImages::TKeyTable::TSlot* TkrSqlRowImages::TKeyTable::Find(
    uint64_t aHash, const uint8_t* aRecord, const TkrSqlRowImages& aOwner) const {
    if (Slots.empty()) return nullptr;
    // The number of slots is a power of two, so the mask replaces a division.
    const size_t mask = Slots.size() - 1;
    // Probing walks on to the next slot and wraps around at the end. It stops because Add keeps at
    // least half the slots empty. The full hash is compared first, so bytes are compared only for
    // likely matches.
    for (size_t i = aHash & mask; Slots[i].Record != nullptr; i = (i + 1) & mask)
        if (Slots[i].Hash == aHash && aOwner.SameKeyBytes(Slots[i].Record, aRecord)) return &Slots[i];
    return nullptr;
}

void TkrSqlRowImages::TKeyTable::Add(uint64_t aHash, const uint8_t* aRecord, uint32_t aNumber) {
    // Grows before the table would be more than half full: with 1024 slots, the 513th record
    // brings 2048. The recursive calls refill the larger table without growing it again.
    if ((Count + 1) * 2 > Slots.size()) {
        std::vector<TSlot> old(std::max<size_t>(1024, Slots.size() * 2));
        old.swap(Slots);
        Count = 0;
        for (const TSlot& slot : old)
            if (slot.Record != nullptr) Add(slot.Hash, slot.Record, slot.Number);
    }
    // Nothing checks for an equal key, so Find must have returned nullptr before. A slot points at
    // the record without owning it, so the image must not move while the table is in use.
    const size_t mask = Slots.size() - 1;
    size_t i = aHash & mask;
    while (Slots[i].Record != nullptr) i = (i + 1) & mask;
    Slots[i] = {aHash, aRecord, aNumber};
    ++Count;
}

// Negative, zero or positive by the current order. Each 65536th call looks at the thread's
// deadline, so that a long sort does not run past it unnoticed.
int TkrSqlRowImages::Compare(const uint8_t* a, const uint8_t* b) const {
    if (++FCompares % kComparesPerDeadlineCheck == 0) krCheckThreadDeadline();
    return FKeyEngine->CompareRecord(a, b);
}

uint8_t* TkrSqlRowImages::Keep(size_t aOverhead) {
    // Tested before anything changes, so a refused record leaves the kept ones as they were.
    if (FBytes + FRecordLen + aOverhead > FBudget) return nullptr;
    // A full block is followed by a new one and is not enlarged, so the pointers held in FRows
    // stay valid.
    if (FBlocks.empty() || FBlockUsed == FRowsPerBlock) {
        FBlocks.push_back(std::make_unique_for_overwrite<uint8_t[]>(FRecordLen * FRowsPerBlock));
        FBlockUsed = 0;
    }
    uint8_t* image = FBlocks.back().get() + FRecordLen * FBlockUsed++;
    std::memcpy(image, FTable.RecordBuffer(), FRecordLen);
    FBytes += FRecordLen + aOverhead;
    return image;
}

// Copies the table's current record. On false the budget is used up and the record exists only in
// the table's buffer.
bool TkrSqlRowImages::Add() {
    uint8_t* image = Keep(kRowOverhead);
    if (image == nullptr) return false;
    FRows.push_back(image);
    return true;
}

// The table is pointed at a for a moment so that its own fields compare their values with those in
// b. The buffer is put back on the error path too, else the table would go on reading and writing
// a kept image.
bool TkrSqlRowImages::SameValues(const uint8_t* a, const uint8_t* b) {
    uint8_t* const own = FTable.RecordBuffer();
    FTable.SetRecordBuffer(const_cast<uint8_t*>(a));
    bool same = true;
    try {
        for (int32_t i = 0; i < FTable.FieldCount() && same; ++i)
            same = FTable.SameFieldValue(i, const_cast<uint8_t*>(b));
    } catch (...) {
        FTable.SetRecordBuffer(own);
        throw;
    }
    FTable.SetRecordBuffer(own);
    return same;
}

bool TkrSqlRowImages::AddDistinct() {
    const uint8_t* record = FTable.RecordBuffer();
    const uint64_t hash = KeyHash(record);
    // A repeated record needs no memory and counts as success. False is kept for a budget that is
    // used up.
    if (FDistinct.Find(hash, record, *this) != nullptr) return true;
    if (FBytes + FRecordLen + kDistinctRowOverhead + FDistinct.Slots.size() * sizeof(TKeyTable::TSlot) >
        FBudget)
        return false;
    uint8_t* image = Keep(kDistinctRowOverhead);
    if (image == nullptr) return false;
    FDistinct.Add(hash, image, static_cast<uint32_t>(FRows.size()));
    FRows.push_back(image);
    // Records that differ in bytes may still hold equal values, so the set is finished later by
    // TakeDistinctOrder.
    FDistinctPending = true;
    return true;
}

void TkrSqlRowImages::TakeDistinctOrder() {
    if (!FDistinctPending) return;
    // The table of slots goes before the sort, because sorting may move the images and leave its
    // pointers dangling.
    FDistinctPending = false;
    FDistinct = TKeyTable{};
    // Records of other bytes can still be equal in the order and hold the same values (0 and -0, texts
    // alike under the locale kept apart by their values): in order they stand together, and of those
    // only the first of each value stays.
    SortRows();
    std::vector<const uint8_t*> kept;
    for (size_t first = 0; first < FRows.size();) {
        // A run is all records equal to its first in the order; sorted records have their equals
        // next to them.
        size_t end = first + 1;
        while (end < FRows.size() && Compare(FRows[first], FRows[end]) == 0) ++end;
        const size_t runStart = kept.size();
        for (size_t i = first; i < end; ++i) {
            bool seen = false;
            // Only records kept from the same run are compared, so the work grows with the square
            // of a run's length, not of the whole set.
            for (size_t k = runStart; k < kept.size() && !seen; ++k) seen = SameValues(FRows[i], kept[k]);
            if (!seen) kept.push_back(FRows[i]);
        }
        first = end;
    }
    FRows.swap(kept);
}

// SetOrder must have succeeded before, since every way of sorting uses the key engine it installs.
void TkrSqlRowImages::Sort() {
    TakeDistinctOrder();
    SortRows();
}

// Sorts the different keys instead of the records, then places each record by its key's rank,
// which pays when many records share few keys. On false nothing has been changed, and SortRows
// goes on to another way.
bool TkrSqlRowImages::SortByKeys() {
    const size_t n = FRows.size();
    if (FKeyBytes.empty() || n < kRowsForKeySort) return false;
    // Each record is numbered by its key bytes; too many keys, and the sort goes on without them.
    TKeyTable keys;
    std::vector<const uint8_t*> firsts;
    std::vector<uint32_t> keyOf(n);
    for (size_t i = 0; i < n; ++i) {
        const uint64_t hash = KeyHash(FRows[i]);
        // A key's number is its position in firsts, which keeps the first record seen with it.
        if (const TKeyTable::TSlot* slot = keys.Find(hash, FRows[i], *this)) {
            keyOf[i] = slot->Number;
        } else {
            // Judged as the records come, so that nearly unique keys cost little.
            if (firsts.size() >= std::max(kKeysAnyway, i / kRowsPerKeyAtLeast)) return false;
            keyOf[i] = static_cast<uint32_t>(firsts.size());
            keys.Add(hash, FRows[i], keyOf[i]);
            firsts.push_back(FRows[i]);
        }
        if (i % 4096 == 0) krCheckThreadDeadline();
    }
    // The keys in order; records alike in their bytes follow their key's place, as they came.
    std::vector<uint32_t> order(firsts.size());
    for (uint32_t k = 0; k < order.size(); ++k) order[k] = k;
    std::sort(order.begin(), order.end(),
              [&](uint32_t a, uint32_t b) { return Compare(firsts[a], firsts[b]) < 0; });
    std::vector<size_t> start(firsts.size() + 1, 0);
    // start[key + 1] holds how many records have that key; the running sum is made below, in
    // sorted order.
    for (uint32_t key : keyOf) ++start[key + 1];
    std::vector<size_t> place(firsts.size());
    size_t total = 0;
    // place gives each key the position of its first record. With 3, 1 and 2 records for keys 0, 1
    // and 2 and the sorted order 2, 0, 1, key 2 starts at 0, key 0 at 2 and key 1 at 5.
    for (uint32_t key : order) {
        place[key] = total;
        total += start[key + 1];
    }
    const size_t per = FRowsPerBlock, len = FRecordLen;
    // The records go into new blocks, since FRows still points into the old ones until the last
    // copy is made.
    std::vector<std::unique_ptr<uint8_t[]>> blocks((n + per - 1) / per);
    for (auto& block : blocks) block = std::make_unique_for_overwrite<uint8_t[]>(per * len);
    std::vector<const uint8_t*> rows(n);
    for (size_t i = 0; i < n; ++i) {
        // Advancing the place after each record keeps records of one key in their order of
        // arrival.
        const size_t to = place[keyOf[i]]++;
        uint8_t* target = blocks[to / per].get() + (to % per) * len;
        std::memcpy(target, FRows[i], len);
        rows[to] = target;
    }
    // This frees the old images, so the old pointers in FRows are dead until the swap below
    // replaces them.
    FBlocks = std::move(blocks);
    // The number of records in the last block, where Keep goes on: 2500 records at 1000 a block
    // make 3 blocks with 500 in the last.
    FBlockUsed = n - (FBlocks.size() - 1) * per;
    FRows.swap(rows);
    return true;
}

// Orders the records by the first key field as a plain number, and compares whole keys only among
// records that tie in it. Images stay where they are; only the pointers change places. False means
// that the field has no word, and nothing was touched.
bool TkrSqlRowImages::SortByWords() {
    const TWordField field = FirstFieldWord(*FKeyEngine);
    if (field.Form == TWordForm::None) return false;
    const size_t n = FRows.size();
    const TkrFieldsDescriptor& fields = FDictionary->FieldsDescriptor();
    std::vector<const uint8_t*> nulls, values;
    // Whether records values[a] and values[b] have one word.
    std::function<bool(size_t, size_t)> sameWord;
    // A word of 32 bits goes with the record's number in one 64-bit key, sorted by its bytes; a wider one
    // with the record in a pair.
    std::vector<uint64_t> keys;
    struct TEntry {
        uint64_t Word;
        const uint8_t* Record;
    };
    std::vector<TEntry> entries;
    // The record's number takes the low 32 bits, so there must be no more records than it can
    // count. Record 3 with word 0x80000005 gives the key 0x8000000500000003.
    if (field.Width <= 4 && n <= UINT32_MAX) {
        keys.reserve(n);
        for (size_t i = 0; i < n; ++i)
            if (fields.IsRecordFieldNullFast(field.FieldNumber, FRows[i]))
                nulls.push_back(FRows[i]);
            else
                keys.push_back(uint64_t(WordOf<uint32_t>(field, FRows[i])) << 32 | i);
        krCheckThreadDeadline();
        SortByHigh32(keys);
        values.reserve(keys.size());
        // The low half of the key leads back to the record, so FRows must still be in its old
        // order here.
        for (uint64_t key : keys) values.push_back(FRows[key & 0xFFFFFFFFu]);
        // Takes positions in values, which run parallel to the keys. Sorting inside a run below
        // does not disturb this, as all words of a run are the same.
        sameWord = [&](size_t a, size_t b) { return keys[a] >> 32 == keys[b] >> 32; };
    } else {
        entries.reserve(n);
        for (const uint8_t* row : FRows)
            if (fields.IsRecordFieldNullFast(field.FieldNumber, row))
                nulls.push_back(row);
            else
                entries.push_back({WordOf<uint64_t>(field, row), row});
        krCheckThreadDeadline();
        // Unlike the byte passes above, this sort does not preserve the order of arrival among
        // equal words.
        std::sort(entries.begin(), entries.end(),
                  [](const TEntry& a, const TEntry& b) { return a.Word < b.Word; });
        values.reserve(entries.size());
        for (const TEntry& entry : entries) values.push_back(entry.Record);
        sameWord = [&](size_t a, size_t b) { return entries[a].Word == entries[b].Word; };
    }
    krCheckThreadDeadline();
    // Records of one word, and the NULLs, are told apart by the other key fields.
    if (static_cast<const TkrCompKeyEngine&>(*FKeyEngine).KeyFieldCount() > 1) {
        // NULLs are alike in the first field, so a full compare orders them by the remaining ones.
        // With a single key field the words alone have decided.
        std::sort(nulls.begin(), nulls.end(), TLess{this});
        for (size_t first = 0; first < values.size();) {
            size_t end = first + 1;
            while (end < values.size() && sameWord(first, end)) ++end;
            // A run of one record has nothing left to decide.
            if (end - first > 1)
                std::sort(values.begin() + std::ptrdiff_t(first), values.begin() + std::ptrdiff_t(end),
                          TLess{this});
            first = end;
        }
    }
    FRows.clear();
    // NULLs go to the front unless the key field inverts them. The direction plays no part, since
    // it was worked into the words alone.
    if (!field.NullsLast) FRows.insert(FRows.end(), nulls.begin(), nulls.end());
    FRows.insert(FRows.end(), values.begin(), values.end());
    if (field.NullsLast) FRows.insert(FRows.end(), nulls.begin(), nulls.end());
    return true;
}

void TkrSqlRowImages::SortRows() {
    const size_t n = FRows.size();
    // The two special sorts come first; each returns false without changing the rows when it does
    // not apply.
    if (n < 2 || SortByKeys() || SortByWords()) return;
    // The records move, not only their places: each block is sorted where it fits the cache, then runs
    // of blocks are merged pairwise, each merge reading its two runs front to back (a sort of places
    // alone would fetch records from all over memory).
    const size_t per = FRowsPerBlock, len = FRecordLen;
    using TBlocks = std::vector<std::unique_ptr<uint8_t[]>>;
    const auto makeBlocks = [&] {
        TBlocks blocks((n + per - 1) / per);
        for (auto& block : blocks) block = std::make_unique_for_overwrite<uint8_t[]>(per * len);
        return blocks;
    };
    const auto at = [&](TBlocks& aBlocks, size_t aRow) {
        return aBlocks[aRow / per].get() + (aRow % per) * len;
    };
    TBlocks source = makeBlocks();
    std::vector<const uint8_t*> run;
    for (size_t first = 0; first < n; first += per) {
        const size_t count = std::min(per, n - first);
        run.assign(FRows.begin() + std::ptrdiff_t(first), FRows.begin() + std::ptrdiff_t(first + count));
        // Sorts pointers first and copies afterwards, so each record of a block moves just once in
        // this step.
        std::sort(run.begin(), run.end(), TLess{this});
        for (size_t k = 0; k < count; ++k) std::memcpy(at(source, first + k), run[k], len);
    }
    // All records have been copied by now. Dropping the old images before the second set of blocks
    // is made keeps the sort at two sets at a time.
    FRows.clear();
    FBlocks.clear();
    // A single block is sorted already and needs no second set.
    TBlocks target = n > per ? makeBlocks() : TBlocks{};
    // Each round doubles the length of the sorted runs. With 2500 records and blocks of 1000, the
    // first round merges 0-1000 with 1000-2000 and copies the rest; the second merges 0-2000 with
    // 2000-2500.
    for (size_t width = per; width < n; width *= 2) {
        for (size_t low = 0; low < n; low += 2 * width) {
            // The limits are cut to n. A last run without a partner gets an empty second half and
            // is just copied over.
            const size_t middle = std::min(low + width, n), high = std::min(low + 2 * width, n);
            size_t a = low, b = middle, out = low;
            while (a < middle && b < high) {
                // The earlier run's record first among equal keys.
                const size_t take = Compare(at(source, b), at(source, a)) < 0 ? b++ : a++;
                std::memcpy(at(target, out++), at(source, take), len);
            }
            for (; a < middle; ++a) std::memcpy(at(target, out++), at(source, a), len);
            for (; b < high; ++b) std::memcpy(at(target, out++), at(source, b), len);
        }
        // After the swap source holds the newest state, so it is the one to keep once the loop
        // ends, also when no round was needed.
        std::swap(source, target);
    }
    FBlocks = std::move(source);
    FBlockUsed = n - (FBlocks.size() - 1) * per;
    FRows.reserve(n);
    // The records have moved, so their pointers are made anew from the blocks.
    for (size_t i = 0; i < n; ++i) FRows.push_back(at(FBlocks, i));
}

// Points the table's record buffer straight at each image, so aBody reads the row through the
// table's fields without a copy. A write to the record would change the kept image.
void TkrSqlRowImages::ForEach(const std::function<void(bool aSameKeyBytes)>& aBody) {
    TakeDistinctOrder();
    uint8_t* const own = FTable.RecordBuffer();
    // A destructor puts the table's own buffer back, so it happens even when aBody throws.
    struct Restore {
        TkrSqlTableProxy& Table;
        uint8_t* Buffer;
        ~Restore() { Table.SetRecordBuffer(Buffer); }
    } restore{FTable, own};
    const uint8_t* previous = nullptr;
    for (const uint8_t* row : FRows) {
        FTable.SetRecordBuffer(const_cast<uint8_t*>(row));
        // True means that the key bytes equal those of the previous row. False proves no
        // difference in the order: it is also given for the first row, when the key bytes are
        // unknown, and for 0 after -0.
        aBody(previous != nullptr && !FKeyBytes.empty() && SameKeyBytes(previous, row));
        previous = row;
    }
}

void TkrSqlRowImages::WriteToTable() {
    TakeDistinctOrder();
    // A few rows are posted one by one: setting up the batch stream costs more than it saves.
    constexpr size_t kRowsBeforeBatch = 8;
    // A batch that is already running belongs to the caller, so it is neither begun nor ended
    // here. Up to 8 rows go without one.
    const bool batch = !FTable.InBatchPostMode() && FRows.size() > kRowsBeforeBatch;
    if (batch) FTable.BeginBatchPostMode();
    try {
        // Sorted records lie anywhere in memory: the next ones are fetched while one is posted.
        constexpr size_t kAhead = 8;
        for (size_t i = 0; i < FRows.size(); ++i) {
            // The bound keeps the look-ahead within the list; the last 8 rows are posted without
            // it.
            if (i + kAhead < FRows.size()) __builtin_prefetch(FRows[i + kAhead]);
            std::memcpy(FTable.RecordBuffer(), FRows[i], FRecordLen);
            FTable.Post();
        }
    } catch (...) {
        // A batch begun here is closed on the error path too, before the exception goes on.
        if (batch) FTable.EndBatchPostMode(true);
        throw;
    }
    if (batch) FTable.EndBatchPostMode(false);
    // Reached only when all rows were posted; it frees the images and gives the whole budget back.
    Clear();
}

void TkrSqlRowImages::Spill() {
    // Posting uses the table's record buffer, so the row waiting in it is saved and put back. That
    // row is not among those written; the caller still has to add or post it.
    const std::vector<uint8_t> row(FTable.RecordBuffer(), FTable.RecordBuffer() + FRecordLen);
    WriteToTable();
    std::memcpy(FTable.RecordBuffer(), row.data(), FRecordLen);
}

void TkrSqlRowImages::Clear() {
    // The slots point into the blocks, so they go along with them. The order itself stays
    // installed, and new records can be added under it without another SetOrder.
    FDistinct = TKeyTable{};
    FDistinctPending = false;
    FRows.clear();
    FBlocks.clear();
    FBlockUsed = 0;
    FBytes = 0;
}

}  // namespace kr
