/*
 * Executes INSERT in its three forms (default values, VALUES rows, rows of a query) and supplies
 * the assignment, rounding and transaction rules it runs under. Execute binds the statement if
 * needed, which opens the table and lists the receiving fields in fTargets, and then runs the body
 * of the form at hand inside an implicit transaction. A failure travels either as a non-zero code
 * in aResult or as an exception, and both roll the rows back. The table stays open between
 * executions until Unbind, which may also be triggered by a close request while the statement is
 * idle. The tree nodes can also be copied, compared, streamed and printed, and loading must follow
 * the order of saving.
 */
#include "engine/sql/stmt/sql_insert.h"

#include <mutex>

#include "engine/dictionary/bcd.h"
#include "engine/foundation/assertions.h"
#include "engine/server/engine_interface.h"
#include "engine/server/sql_engine_classes.h"
#include "engine/sql/expr/parameters.h"
#include "engine/sql/proxy/sql_database_proxy.h"
#include "engine/sql/proxy/sql_field_proxy.h"
#include "engine/sql/proxy/sql_table_proxy.h"
#include "engine/sql/stmt/sql_transaction_statements.h"
#include "engine/sql/stmt/sql_update_delete.h"
#include "engine/sql/tree/psm_stream.h"
#include "engine/sql/tree/sql_block.h"
#include "engine/sql/tree/sql_context.h"
#include "engine/sql/tree/sql_node_copies.h"
#include "platform/text.h"

namespace kr {

namespace {

// Raised as an exception with a message, whereas the read-only code below is returned as a plain
// result.
constexpr uint32_t kColumnCountMismatch = 9985;
constexpr uint32_t kTableIsReadOnly = 10763;

bool InSet(TkrFieldType aType, std::initializer_list<TkrFieldType> aSet) noexcept {
    for (const TkrFieldType t : aSet)
        if (t == aType) return true;
    return false;
}

// Relies on the order of the enumeration: whatever lies between krtByte and krtCurrency counts as
// numeric, so a type added inside that range becomes numeric too.
bool IsNumeric(TkrFieldType aType) noexcept {
    return (aType >= krtByte && aType <= krtCurrency) || InSet(aType, {krtRecRev, krtBCD, krtFmtBCD});
}
// Memo types belong to the text family and not to this one. Under the strict rule a memo column
// therefore takes a string, and a blob column does not.
bool IsBinary(TkrFieldType aType) noexcept { return InSet(aType, {krtBlob, krtBlobGraphic, krtByteArray}); }
bool IsText(TkrFieldType aType) noexcept {
    return InSet(aType, {krtChar, krtWideChar, krtBlobMemo, krtShortString, krtNullString, krtWideString,
                         krtBlobWideMemo});
}

// The non-strict rule: only binary and memo values are restricted.
bool NonStrictlyCompatible(TkrFieldType aSource, TkrFieldType aTarget) noexcept {
    if (IsBinary(aSource))
        return InSet(aTarget, {krtChar, krtWideChar, krtBlob, krtBlobMemo, krtBlobGraphic, krtByteArray,
                               krtShortString, krtNullString, krtWideString});
    if (InSet(aSource, {krtBlobMemo, krtBlobWideMemo})) return IsText(aTarget);
    // For the remaining sources the pair is not examined, so text bound for a numeric column
    // passes here and the conversion is left to SetValue.
    return true;
}

// The digits of a non-negative decimal text rounded to aScale places, half away from zero.
std::u16string RoundDecimalText(std::u16string aText, int32_t aScale) {
    // The sign is set aside so that rounding works on the magnitude: -2.345 at two places becomes
    // -2.35, not -2.34.
    const bool negative = !aText.empty() && aText[0] == u'-';
    if (negative) aText.erase(0, 1);
    size_t point = aText.find(u'.');
    // A text without a decimal point has nothing to round. It is not padded with zeros, and
    // neither is 1.5 when four places are asked for.
    if (point == std::u16string::npos) return (negative ? u"-" : u"") + aText;
    std::u16string digits = aText.substr(0, point) + aText.substr(point + 1);
    // Counts the digits that stay, integer part included. A negative scale is treated as 0, so
    // digits before the point are not dropped.
    const size_t keep = point + static_cast<size_t>(std::max(aScale, 0));
    if (digits.size() > keep) {
        const bool up = digits[keep] >= u'5';
        digits.resize(keep);
        if (up) {
            // Carries over trailing nines. For 9.996 at two places the digits 999 become 000, a 1
            // is put in front and the point moves one to the right, giving 10.00.
            size_t i = digits.size();
            while (i > 0 && digits[i - 1] == u'9') digits[--i] = u'0';
            if (i == 0) {
                digits.insert(digits.begin(), u'1');
                ++point;
            } else {
                ++digits[i - 1];
            }
        }
    }
    std::u16string result = digits.substr(0, point);
    // A text such as .4 rounded to 0 places has no digits left, and this turns it into 0.
    if (result.empty()) result = u"0";
    if (digits.size() > point) result += u"." + digits.substr(point);
    return (negative ? u"-" : u"") + result;
}

// The field of the table that receives a column, or the statement error of an unknown column.
TkrSqlFieldProxy* TargetField(const TkrSqlNode& aNode, TkrSqlTableProxy& aTable,
                              const TkrSqlInsertItem& aColumn, std::u16string_view aTableName) {
    TkrSqlFieldProxy* field = aTable.FieldByName(aColumn.ColumnNameStr());
    if (field != nullptr) return field;
    // A column that came from parsed text has a token, which is passed on to the error; otherwise
    // there is just the name. Both calls must throw, because the function has no value to return
    // after them.
    if (aColumn.ColumnName() != nullptr) aNode.RaiseUnknownColumnAt(aColumn.ColumnName());
    aNode.RaiseUnknownQualifiedColumn(aTableName, aColumn.ColumnNameStr());
}

// The traversal offers no early end, so the flag keeps its value once a parameter was met. The
// final true includes nested nodes in the search.
bool ContainsParameter(TkrSqlNode& aNode) {
    bool found = false;
    aNode.Traverse([&](TkrSqlNode& aChild, void*) { found = found || aChild.Is<TkrSqlFacParm>(); }, nullptr,
                   true);
    return found;
}

}  // namespace

// --- Shared rules ---------------------------------------------------------------------------------------

std::u16string krSqlTypeName(TkrFieldType aType, int32_t aDecimals) {
    // A type at or past the end of the name table yields an empty text instead of an index beyond
    // it.
    if (static_cast<int32_t>(aType) >= krFieldTypeCount) return std::u16string();
    const TkrFieldTypeSqlName& names = krFieldTypeSqlNames[aType];
    return std::u16string(aDecimals == 0 ? names.Secondary : names.Primary);
}

// Strict means the same type or the same family: krtBCD goes into krtFmtBCD, but krtNullString
// does not. A target outside the three families, such as krtGuid, takes its own type alone.
bool krSqlStrictlyCompatible(TkrFieldType aSource, TkrFieldType aTarget) noexcept {
    if (aSource == aTarget) return true;
    if (IsNumeric(aTarget)) return IsNumeric(aSource);
    if (IsBinary(aTarget)) return IsBinary(aSource);
    if (IsText(aTarget)) return IsText(aSource);
    return false;
}

// Returns when the assignment is allowed and throws otherwise. It converts nothing and does not
// touch the target.
void krSqlCheckAssignment(TkrSqlSimpleExpression& aExpression, TkrSqlContext* aContext,
                          TkrSqlFieldProxy& aTarget, bool aNonStrict) {
    const TkrFieldType source = aExpression.GetType(aContext);
    const TkrFieldType target = aTarget.GetType();
    if (aNonStrict) {
        if (NonStrictlyCompatible(source, target)) return;
    } else {
        if (krSqlStrictlyCompatible(source, target)) return;
        // A parameter gets some leeway under the strict rule: a date-time value may fill a date or
        // time column, text may fill a GUID column, and an empty or NULL value fits whatever the
        // column's type is. The value is fetched last, when the types alone have not settled the
        // matter.
        if (aExpression.IsParameter()) {
            if (InSet(target, {krtDate, krtTime, krtDateTime}) && source == krtDateTime) return;
            if (target == krtGuid && IsText(source)) return;
            if (aExpression.GetValue(aContext).IsEmptyOrNull()) return;
        }
    }
    throw EkrInternalSQLException(
        u"Type mismatch: The source value type (%s) and the target site type (column: %s, [%s]) are not "
        u"assignment compatible",
        {krSqlTypeName(source, aExpression.GetDecimals(aContext)), aTarget.Name(),
         krSqlTypeName(target, aTarget.GetDecimals())});
}

// A data change yields no rows, so a cursor the caller still holds is freed and its pointer
// cleared to keep it from being used again. The mode is checked first, so a refused statement
// leaves that cursor alone.
void krSqlBeginDataChange(std::u16string_view aStatement, TkrAbstractCursor*& aCursor) {
    if (krSqlNoProcessingCount() > 0)
        throw EkrInternalSQLException(std::u16string(aStatement) + u" not supported in no processing mode");
    if (aCursor != nullptr) {
        aCursor->Free();
        aCursor = nullptr;
    }
}

// The body reports a failure by setting aResult or by throwing. In either case the transaction is
// aborted, so rows posted before the failure are undone and the body need not clean up after
// itself.
uint32_t krSqlRunImplicitTransaction(TkrSqlTableProxy& aTable, int32_t& aRowsAffected,
                                     const std::function<int32_t(uint32_t& aResult)>& aBody) {
    if (aTable.IsReadOnly()) return kTableIsReadOnly;
    TkrSqlDatabaseProxy& database = *aTable.Database();
    uint32_t result = database.StartTransaction({&aTable}, true, true, false, false);
    if (result != 0) return result;
    // Set once the transaction has started. The two returns above leave the caller's count as it
    // was, while a later failure leaves it at 0.
    aRowsAffected = 0;
    int32_t rows = 0;
    try {
        rows = aBody(result);
    } catch (...) {
        try {
            database.AbortTransaction();
        } catch (...) {
            // The statement's error is the one to report.
        }
        throw;
    }
    if (result != 0) {
        database.AbortTransaction();
        return result;
    }
    // The count is handed out after the commit, so a Commit that throws does not report rows as
    // inserted.
    database.Commit();
    aRowsAffected = rows;
    return 0;
}

void TkrSqlCloseRequests::Register(TkrSqlTableProxy& aTable) {
    // One handler is made at the first registration and reused for tables opened later. It
    // captures this object, so Disconnect has to come before the object goes away.
    if (!fHandler)
        fHandler = krMakeRef<TkrRequestCloseHandlerEvent>([this](TkrSqlAbstractCursor*) { RequestClose(); });
    aTable.SetCloseNotification(
        Ref<IkrRequestCloseHandler>(static_cast<IkrRequestCloseHandlerEvent*>(fHandler.get())));
}

void TkrSqlCloseRequests::Disconnect() noexcept {
    if (fHandler) fHandler->Disconnect();
}

// Closes the table if the statement is idle; with a use count above zero the request is ignored.
// Since the catch swallows what Unbind throws, UnLock is reached on both paths and nothing escapes
// this noexcept method.
void TkrSqlCloseRequests::RequestClose() noexcept {
    IkrSqlLockContainer& container = fStatement.LockContainer();
    container.Lock();
    try {
        if (container.UseCount() == 0) fStatement.Unbind();
    } catch (...) {
        // The table stays open; the request that needed it fails on its own.
    }
    container.UnLock();
}

// Rounding is done on the decimal digits and not in binary arithmetic. The text 0.125 at two
// places gives 0.13, the half going away from zero.
os::Variant krSqlRoundToDecimal(double aValue, int32_t aScale) {
    const std::u16string text = krFmtBcdToText(krDoubleToFmtBcd(aValue));
    return krFmtBcdToVariant(krStrToFmtBcd(RoundDecimalText(text, aScale)));
}

// --- VALUES ---------------------------------------------------------------------------------------------

TkrSqlValueItem::~TkrSqlValueItem() = default;

// An item without an expression stands for DEFAULT or NULL and counts as deterministic.
bool TkrSqlValueItem::IsDeterministic(bool aWithinRow) const {
    return !FSimplex || FSimplex->IsDeterministic(nullptr, aWithinRow);
}

bool TkrSqlValueItem::HasParameter() const { return FSimplex && ContainsParameter(*FSimplex); }

// Raises when there is no expression, unlike the size and decimals below, which fall back to 1 and
// 0. Callers must deal with DEFAULT and NULL items before asking for a type.
TkrFieldType TkrSqlValueItem::GetType(TkrSqlContext* aContext) {
    if (!FSimplex) throw EkrInternalSQLException(u"undefined");
    return FSimplex->GetType(aContext);
}
int32_t TkrSqlValueItem::GetSize(TkrSqlContext* aContext) {
    return FSimplex ? FSimplex->GetSize(aContext) : 1;
}
int32_t TkrSqlValueItem::GetDecimals(TkrSqlContext* aContext) {
    return FSimplex ? FSimplex->GetDecimals(aContext) : 0;
}

void TkrSqlValueItem::Assign(const TkrSqlNode& aSource) {
    CheckAssignable(aSource);
    const auto& source = static_cast<const TkrSqlValueItem&>(aSource);
    FDefault = source.FDefault;
    // The expression is copied with this item as its parent, so the two items do not share a node.
    FSimplex = krSqlCopyOf(source.FSimplex, this);
}

// The class objects are compared by address, so a node of a derived class is not equal even if its
// contents match.
bool TkrSqlValueItem::Equals(const TkrSqlNode& aNode) const {
    if (&aNode.ClassType() != &ClassType()) return false;
    const auto& other = static_cast<const TkrSqlValueItem&>(aNode);
    return FDefault == other.FDefault && krSqlSameNode(FSimplex, other.FSimplex);
}

// Reads in the order SaveToStream writes: the flag, then the optional expression.
void TkrSqlValueItem::LoadFromStream(TkrSqlPSMReader& aStream) {
    FDefault = aStream.ReadBool();
    FSimplex = krSqlReadOpt<TkrSqlSimpleExpression>(aStream, this);
}

void TkrSqlValueItem::SaveToStream(TkrSqlPSMWriter& aStream) const {
    aStream.WriteBool(FDefault);
    aStream.WriteNodeOpt(FSimplex.get());
}

// DEFAULT wins over an expression, and an item with neither prints as NULL.
std::u16string TkrSqlValueItem::ToString() const {
    if (FDefault) return u"DEFAULT ";
    return FSimplex ? FSimplex->ToString() : u"NULL ";
}

void TkrSqlValueItem::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    aCallback(*this, aUserData);
    if (FSimplex) FSimplex->Traverse(aCallback, aUserData, aIncludeNested);
}

bool TkrSqlValueList::IsDeterministic() const {
    for (const TkrSqlValueItem* item : *this)
        if (!item->IsDeterministic(false)) return false;
    return true;
}

std::u16string TkrSqlValueList::ToString() const { return u"(" + TkrSqlNodeList::ToString() + u")"; }

bool TkrSqlValueListList::IsDeterministic() const {
    for (const TkrSqlValueList* row : *this)
        if (!row->IsDeterministic()) return false;
    return true;
}

bool TkrSqlValueListList::HasParameter() const {
    for (const TkrSqlValueList* row : *this)
        for (const TkrSqlValueItem* item : *row)
            if (item->HasParameter()) return true;
    return false;
}

// Appends copies that belong to this list's owner and leaves aList unchanged.
void TkrSqlValueListList::Merge(const TkrSqlValueListList& aList) {
    for (const TkrSqlValueList* row : aList) {
        std::unique_ptr<TkrSqlNode> copy = row->Clone(ListOwner());
        // The clone arrives as a base pointer, so ownership is released and taken up again under
        // the row type. The cast relies on a clone having the class of its source.
        Add(std::unique_ptr<TkrSqlValueList>(static_cast<TkrSqlValueList*>(copy.release())));
    }
}

std::u16string TkrSqlValueListList::ToString() const {
    std::u16string text = u"VALUES ";
    for (size_t i = 0; i < size(); ++i) {
        if (i > 0) text += u",\r\n";
        text += (*this)[i]->ToString();
    }
    return text;
}

// --- INSERT ---------------------------------------------------------------------------------------------

TkrSqlINSERT::TkrSqlINSERT(TkrSqlNode* aParent) : TkrSqlRootNode(aParent) {}

TkrSqlINSERT::~TkrSqlINSERT() {
    // Disconnecting comes first, so that a close request can no longer reach a statement that is
    // being destroyed. Unbind may throw, and an exception must not leave a destructor.
    siRequestClose.Disconnect();
    try {
        Unbind();
    } catch (...) {
        // Closing the table failed; the statement goes all the same.
    }
}

// Resolves an omitted name to the database's default. Code that must tell an omitted name from an
// explicit one reads FDatabaseName directly.
std::u16string TkrSqlINSERT::DatabaseNameStr() const {
    std::u16string name = FDatabaseName.Get();
    if (name.empty() && Database() != nullptr) name = Database()->DefaultDatabaseStr();
    return name;
}

void TkrSqlINSERT::AddInsertColumn(const TTokenRecord* aColumn) {
    // The list is created with its first column. A null list therefore means that the statement
    // named no columns, which changes both the targets and the column count rule.
    if (!FInsertColumnList) FInsertColumnList = std::make_unique<TkrSqlNodeList>(this);
    auto item = std::make_unique<TkrSqlInsertItem>(this);
    item->SetColumnName(aColumn);
    FInsertColumnList->Add(std::move(item));
}

// Tells whether the rows of a later INSERT may be appended to this one. Both need VALUES rows
// without parameters and with deterministic expressions. The database names are compared as
// written, so an omitted name does not match an explicit one, even if that is the default.
bool TkrSqlINSERT::CanTakeRowsOf(const TkrSqlINSERT& aLater) const {
    if (FDefaultValues || aLater.FDefaultValues || !FValueListList || !aLater.FValueListList) return false;
    if (!krSameTextAscii(TableNameStr(), aLater.TableNameStr())) return false;
    // The same table name in two databases is two tables.
    if (!krSameTextAscii(FDatabaseName.Get(), aLater.FDatabaseName.Get())) return false;
    if (!TkrSqlNodeList::Identical(FInsertColumnList.get(), aLater.FInsertColumnList.get())) return false;
    if (FValueListList->HasParameter() || aLater.FValueListList->HasParameter()) return false;
    return FValueListList->IsDeterministic() && aLater.FValueListList->IsDeterministic();
}

void TkrSqlINSERT::Bind(bool aPrebinding, TkrSqlContext* aContext) {
    if (aPrebinding) return;
    TkrSqlUseGuard use(*this);
    // A nested call during binding returns at once. The guard object below holds the flag for the
    // rest of the method, including when an exception leaves it.
    if (Binding) return;
    const TkrSqlBindingFlag binding(Binding);
    FT.reset();
    fTargets.clear();
    TkrSqlDatabaseProxy* database = Database();
    if (database == nullptr) throw EkrSqlDatabaseProxyException(u"Database is nil!!");
    FT = database->TableByName(this, FDatabaseName.Get(), TableNameStr(), u"", somWriteShared, false, u"");
    if (!FT) RaiseUnableToOpenTableAt(TableNameStr(), FTableName.Token());
    siRequestClose.Register(*FT);
    // The position in fTargets ties a value to its field. For a table (a, b, c) and the columns
    // (c, a), the targets are c and a, so the first value goes to c. Without a list the table's
    // field order applies.
    if (FInsertColumnList) {
        for (int32_t i = 0; i < FInsertColumnList->Count(); ++i)
            fTargets.push_back(
                TargetField(*this, *FT, static_cast<const TkrSqlInsertItem&>(*FInsertColumnList->GetItem(i)),
                            TableNameStr()));
    } else {
        for (int32_t i = 0; i < FT->FieldCount(); ++i) fTargets.push_back(FT->FieldNC(i));
    }
    if (FTableExp) FTableExp->Bind(false, aContext);
    // Set last: if Bind throws halfway when called from Execute, the statement stays unbound and
    // the next Execute binds from the start.
    Bound = true;
}

void TkrSqlINSERT::Unbind() {
    TkrSqlUseGuard use(*this);
    // The targets point to fields of FT, so they are dropped before the table they belong to.
    fTargets.clear();
    FT.reset();
    if (FTableExp) FTableExp->Unbind();
    Bound = false;
}

// The form without values: the count is 1 if the post succeeded, and the post's code goes out
// through aResult.
int32_t TkrSqlINSERT::InsertDefaults(uint32_t& aResult) {
    FT->Insert();
    FT->SetDefaults();
    aResult = FT->Post(true);
    return aResult == 0 ? 1 : 0;
}

int32_t TkrSqlINSERT::InsertValues(TkrSqlContext* aContext, uint32_t& aResult) {
    const bool nonStrict = FT->UseNonStrictAssignment();
    const int32_t targets = static_cast<int32_t>(fTargets.size());
    int32_t rows = 0;
    for (TkrSqlValueList* row : *FValueListList) {
        const int32_t values = row->Count();
        // Checked row by row, so a later row can fail after earlier ones were posted; the
        // surrounding transaction undoes them. With a column list a row may be shorter than the
        // list, and the remaining fields keep their defaults.
        if (values > targets)
            throw EkrSqlException(kColumnCountMismatch,
                                  u"Column number mismatch. Source has more columns than target (%d vs %d)",
                                  {values, targets});
        if (!FInsertColumnList && values != targets)
            throw EkrSqlException(
                kColumnCountMismatch,
                u"Error in INSERT statement:Source table expression's column count does not "
                u"match target table");
        FT->Insert();
        // Defaults go in before the values. That is why a DEFAULT item can simply be skipped
        // below, while an explicit NULL has to be written over the default.
        FT->SetDefaults();
        for (int32_t i = 0; i < values; ++i) {
            TkrSqlValueItem& item = *(*row)[static_cast<size_t>(i)];
            TkrSqlFieldProxy& target = *fTargets[static_cast<size_t>(i)];
            if (item.FDefault) continue;
            if (item.IsNull()) {
                target.SetFieldToNull();
                continue;
            }
            TkrSqlSimpleExpression& expression = *item.Simplex();
            krSqlCheckAssignment(expression, aContext, target, nonStrict);
            os::Variant value = expression.GetValue(aContext);
            // Just a double bound for a krtBCD column is rounded here, to that column's decimals.
            // NULL is excluded because AsDouble needs a value.
            if (target.GetType() == krtBCD && !value.IsEmptyOrNull() &&
                expression.GetType(aContext) == krtDouble)
                value = krSqlRoundToDecimal(value.AsDouble(), target.GetDecimals());
            target.SetValue(value, false, true);
        }
        aResult = FT->PostNoDefaults();
        // The returned 0 does not matter, as the transaction wrapper aborts on the non-zero code.
        // Rows after the failing one are not tried.
        if (aResult != 0) return 0;
        ++rows;
    }
    return rows;
}

int32_t TkrSqlINSERT::InsertQueryRows(TkrSqlContext* aContext, int32_t& aRecordsRead, uint32_t& aResult) {
    TkrAbstractCursor* cursor = nullptr;
    int32_t affected = 0;
    aResult = FTableExp->Execute(aContext, false, cursor, aRecordsRead, affected);
    // Success without a cursor means there are no rows to insert, and the statement succeeds with
    // a count of 0.
    if (aResult != 0 || cursor == nullptr) return 0;
    TkrSqlTableProxy source(nullptr, FT->Database(), static_cast<TkrSqlAbstractCursor*>(cursor), u"", u"",
                            somReadOnly, false);
    std::vector<std::pair<int32_t, TkrSqlFieldProxy*>> columns;  // result column number and field
    // Hidden columns are left out, but the original number is kept for the error text: if column 0
    // is hidden, the first visible one is reported as column 1.
    for (int32_t i = 0; i < source.FieldCount(); ++i)
        if (!source.FieldNC(i)->IsHidden()) columns.emplace_back(i, source.FieldNC(i));
    // The count must match exactly here, even with a column list, whereas a VALUES row may be
    // shorter. The type check that follows is strict whatever the table's own assignment setting.
    if (columns.size() != fTargets.size())
        throw EkrSqlException(
            kColumnCountMismatch,
            u"Error in INSERT statement:Source table expression's column count does not match "
            u"target table");
    // The result's column types decide, whatever the rows hold.
    for (size_t i = 0; i < columns.size(); ++i)
        if (!krSqlStrictlyCompatible(columns[i].second->GetType(), fTargets[i]->GetType()))
            RaiseStatementError(os::Format(
                u"The type for source column %d (column name \"%s\") is incompatible "
                u"with the type for  target column %d (column name \"%s\")",
                {columns[i].first, columns[i].second->Name(), static_cast<int32_t>(i), fTargets[i]->Name()}));
    int32_t rows = 0;
    for (bool more = source.First(); more; more = source.Next()) {
        FT->Insert();
        FT->SetDefaults();
        for (size_t i = 0; i < columns.size(); ++i) {
            const os::Variant value = columns[i].second->GetValue(aContext, false, krtBoolean, true);
            // An empty value leaves the default in place, while NULL is written over it.
            if (!value.IsEmpty()) fTargets[i]->SetValue(value, false, true);
        }
        aResult = FT->PostNoDefaults();
        if (aResult != 0) return 0;
        ++rows;
    }
    return rows;
}

// The use guard is held from before binding until the transaction has ended. The wrapper sets
// aRowsAffected, and aRecordsRead is touched just by the query form.
uint32_t TkrSqlINSERT::Execute(TkrSqlContext* aContext, bool, TkrAbstractCursor*& aCursor,
                               int32_t& aRecordsRead, int32_t& aRowsAffected) {
    krSqlBeginDataChange(u"INSERT INTO", aCursor);
    TkrSqlUseGuard use(*this);
    if (!Bound) Bind(false, aContext);
    return krSqlRunImplicitTransaction(*FT, aRowsAffected, [&](uint32_t& aResult) {
        if (FDefaultValues) return InsertDefaults(aResult);
        if (FValueListList) return InsertValues(aContext, aResult);
        if (!FTableExp) krAssertionFailure(u"krsqlInsert", __LINE__);
        return InsertQueryRows(aContext, aRecordsRead, aResult);
    });
}

bool TkrSqlINSERT::Simplify(TkrSqlContext* aContext) { return FTableExp && FTableExp->Simplify(aContext); }

bool TkrSqlINSERT::RefersTo(std::u16string_view aTableName) {
    if (krSameTextAscii(TableNameStr(), aTableName)) return true;
    if (!FValueListList) return false;
    for (TkrSqlValueList* row : *FValueListList)
        for (TkrSqlValueItem* item : *row)
            if (item->Simplex() != nullptr && item->Simplex()->RefersTo(aTableName)) return true;
    return false;
}

// Unlike RefersTo, the statement's target table does not count here; the VALUES expressions alone
// decide.
bool TkrSqlINSERT::RefersTo2(std::u16string_view aTableName, std::u16string_view aColumnName) {
    if (!FValueListList) return false;
    for (TkrSqlValueList* row : *FValueListList)
        for (TkrSqlValueItem* item : *row)
            if (item->Simplex() != nullptr && item->Simplex()->RefersTo(aTableName, aColumnName)) return true;
    return false;
}

void TkrSqlINSERT::Assign(const TkrSqlNode& aSource) {
    CheckAssignable(aSource);
    // Assigning to a bound statement would leave FT and fTargets on the former table. The open
    // table is not copied either, so the copy binds for itself.
    if (Bound) krAssertionFailure(u"krsqlInsert", __LINE__);
    TkrSqlRootNode::Assign(aSource);
    const auto& source = static_cast<const TkrSqlINSERT&>(aSource);
    FDefaultValues = source.FDefaultValues;
    FTableName.Set(source.TableNameStr());
    FDatabaseName.Set(source.FDatabaseName.Get());
    FInsertColumnList = krSqlCopyOf(source.FInsertColumnList, this);
    FTableExp = krSqlCopyOf(source.FTableExp, this);
    FValueListList = krSqlCopyOf(source.FValueListList, this);
}

// Database names are compared after resolving defaults, so an omitted name equals the explicit
// default, unlike in CanTakeRowsOf.
bool TkrSqlINSERT::Equals(const TkrSqlNode& aNode) const {
    if (&aNode.ClassType() != &ClassType()) return false;
    const auto& other = static_cast<const TkrSqlINSERT&>(aNode);
    return FDefaultValues == other.FDefaultValues && krSameTextAscii(TableNameStr(), other.TableNameStr()) &&
           krSameTextAscii(DatabaseNameStr(), other.DatabaseNameStr()) &&
           TkrSqlNodeList::Identical(FInsertColumnList.get(), other.FInsertColumnList.get()) &&
           krSqlSameNode(FTableExp, other.FTableExp) && krSqlSameNode(FValueListList, other.FValueListList);
}

void TkrSqlINSERT::LoadFromStream(TkrSqlPSMReader& aStream) {
    // The database name is present just in version 2. Reading it from another version would shift
    // the fields that follow.
    if (aStream.Version() == 2) FDatabaseName.Set(aStream.ReadLString());
    FTableName.Set(aStream.ReadLString());
    FDefaultValues = aStream.ReadBool();
    // SaveToStream stops at this point too for DEFAULT VALUES, so reading on would run into the
    // next node's data.
    if (FDefaultValues) return;
    if (aStream.ReadBool()) {
        auto list = std::make_unique<TkrSqlNodeList>(this);
        list->LoadFromStream(aStream);
        FInsertColumnList = std::move(list);
    }
    FTableExp = krSqlReadOpt<TkrSqlRootNode>(aStream, this);
    FValueListList = krSqlReadOpt<TkrSqlValueListList>(aStream, this);
}

void TkrSqlINSERT::SaveToStream(TkrSqlPSMWriter& aStream) const {
    // Writes the resolved name, so a statement saved without a database name comes back with the
    // default as an explicit one.
    aStream.WriteLString(DatabaseNameStr());
    aStream.WriteLString(TableNameStr());
    aStream.WriteBool(FDefaultValues);
    if (FDefaultValues) return;
    aStream.WriteBool(FInsertColumnList != nullptr);
    if (FInsertColumnList) FInsertColumnList->SaveToStream(aStream);
    aStream.WriteNodeOpt(FTableExp.get());
    aStream.WriteNodeOpt(FValueListList.get());
}

std::u16string TkrSqlINSERT::ToString() const {
    std::u16string text = u"INSERT INTO ";
    const std::u16string database = DatabaseNameStr();
    if (!database.empty()) text += database + u".";
    text += TableNameStr();
    if (FDefaultValues) return text + u" DEFAULT VALUES ";
    if (FInsertColumnList) text += u"(" + FInsertColumnList->ToString() + u") ";
    if (FValueListList) text += FValueListList->ToString();
    if (FTableExp) text += FTableExp->ToString();
    return text;
}

// Parents are visited before children, and the children in a fixed order: columns, query, then
// values.
void TkrSqlINSERT::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    aCallback(*this, aUserData);
    if (FInsertColumnList) FInsertColumnList->Traverse(aCallback, aUserData, aIncludeNested);
    if (FTableExp) FTableExp->Traverse(aCallback, aUserData, aIncludeNested);
    if (FValueListList) FValueListList->Traverse(aCallback, aUserData, aIncludeNested);
}

void krRegisterDataChangeStatements() {
    static std::once_flag once;
    // May be called repeatedly and from several threads: the registration runs once, and
    // concurrent callers wait until it is done.
    std::call_once(once, [] {
        krRegisterTransactionStatements();
        RegisterSqlNodeClass<TkrSqlDELETE>();
        RegisterSqlNodeClass<TkrSqlINSERT>();
        RegisterSqlNodeClass<TkrSqlUPDATE>();
        RegisterSqlNodeClass<TkrSqlUpdateList>();
        RegisterSqlNodeClass<TkrSqlUpdateItem>();
        RegisterSqlNodeClass<TkrSqlValueItem>();
        RegisterSqlNodeClass<TkrSqlValueList>();
        RegisterSqlNodeClass<TkrSqlValueListList>();
    });
}

}  // namespace kr
