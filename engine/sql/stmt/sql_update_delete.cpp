/*
 * Binds and runs searched UPDATE and DELETE, with the shared course in TkrSqlSearchedChange and
 * the differences in its virtual methods. Bind opens the target table as FT, lets BindChange
 * resolve the statement's own parts and then types the WHERE condition. Execute binds if
 * necessary, calls PrepareChange once, collects the ids of the qualifying rows and calls ChangeRow
 * for each row it can read again. Field pointers in the SET items belong to FT, so binding must
 * precede execution and the pointers are given up when the table is closed by Unbind.
 */
#include "engine/sql/stmt/sql_update_delete.h"

#include "engine/foundation/assertions.h"
#include "engine/server/engine_interface.h"
#include "engine/sql/proxy/sql_database_proxy.h"
#include "engine/sql/proxy/sql_field_proxy.h"
#include "engine/sql/proxy/sql_table_proxy.h"
#include "engine/sql/query/sql_row_builder.h"
#include "engine/sql/stmt/sql_insert.h"
#include "engine/sql/tree/psm_stream.h"
#include "engine/sql/tree/sql_block.h"
#include "engine/sql/tree/sql_context.h"
#include "engine/sql/tree/sql_field_ref.h"
#include "engine/sql/tree/sql_node_copies.h"
#include "engine/storage/deadline.h"

namespace kr {

namespace {

constexpr uint32_t kRecordDeleted = 8708;  // "Record/Key deleted."

// Whether a column reference of aNode (sub-queries included) names aTableName (and aColumnName when given).
bool ReferencesOf(TkrSqlNode& aNode, std::u16string_view aTableName, const std::u16string_view* aColumnName) {
    // The walk covers the whole tree and gathers its answer in this flag. Without a column name,
    // sub-selects and column references are asked about the table. With one, names are compared
    // and an unqualified reference counts as a match: asked for column A of table T, both A and
    // T.A match, but U.A does not.
    bool refers = false;
    aNode.Traverse(
        [&](TkrSqlNode& aChild, void*) {
            if (aChild.Is<TkrSqlSELECT>() && aColumnName == nullptr &&
                static_cast<TkrSqlSELECT&>(aChild).RefersTo(aTableName))
                refers = true;
            if (!aChild.Is<TkrSqlFieldRef>()) return;
            auto& reference = static_cast<TkrSqlFieldRef&>(aChild);
            if (aColumnName == nullptr)
                refers = refers || reference.RefersTo(aTableName);
            else
                refers = refers || (krSameTextAscii(reference.FieldNameStr(), *aColumnName) &&
                                    (reference.TableNameStr().empty() ||
                                     krSameTextAscii(reference.TableNameStr(), aTableName)));
        },
        nullptr, true);
    return refers;
}

}  // namespace

// --- SET items ------------------------------------------------------------------------------------------

TkrSqlUpdateItem::~TkrSqlUpdateItem() = default;

void TkrSqlUpdateItem::CalcNewValue(TkrSqlContext* aContext) {
    // An item without an expression gets NULL here, a DEFAULT item too; AssignNewValue tests
    // FDefault first and then ignores this value.
    FNewValue = FSimplex ? FSimplex->GetValue(aContext) : os::Variant::Null();
}

void TkrSqlUpdateItem::AssignNewValue() {
    // F is set by BindChange and cleared by Unbind, so an item can be assigned only while its
    // statement is bound.
    if (F == nullptr) krAssertionFailure(u"krsqlDataManip", __LINE__);
    if (FDefault)
        F->SetDefault();
    else
        F->SetValue(FNewValue, false, true);
}

void TkrSqlUpdateItem::CheckTypes(TkrSqlContext* aContext, bool aNonStrict) {
    // DEFAULT and NULL items carry no expression and so pass without a check.
    if (FSimplex && F != nullptr) krSqlCheckAssignment(*FSimplex, aContext, *F, aNonStrict);
}

void TkrSqlUpdateItem::AddColumnDef(TkrColumnList& aTargetColumns) {
    // The token ties the column to its place in the source text, which errors can then point to;
    // an item without one is entered by name alone.
    if (FColumnName.Token() != nullptr)
        aTargetColumns.AddColumn(FColumnName.Token(), this);
    else
        aTargetColumns.AddColumn(ColumnNameStr(), this);
}

void TkrSqlUpdateItem::Assign(const TkrSqlNode& aSource) {
    CheckAssignable(aSource);
    const auto& source = static_cast<const TkrSqlUpdateItem&>(aSource);
    // F and FNewValue are not copied: they belong to the binding and the current row of the
    // source, and the copy gets its own when it is bound.
    FColumnName.Set(source.ColumnNameStr());
    FDefault = source.FDefault;
    FSimplex = krSqlCopyOf(source.FSimplex, this);
}

bool TkrSqlUpdateItem::Equals(const TkrSqlNode& aNode) const {
    if (&aNode.ClassType() != &ClassType()) return false;
    const auto& other = static_cast<const TkrSqlUpdateItem&>(aNode);
    return krSameTextAscii(ColumnNameStr(), other.ColumnNameStr()) && FDefault == other.FDefault &&
           krSqlSameNode(FSimplex, other.FSimplex);
}

void TkrSqlUpdateItem::LoadFromStream(TkrSqlPSMReader& aStream) {
    // Name, flag, optional expression: the order must stay the same as in SaveToStream.
    FColumnName.Set(aStream.ReadLString());
    FDefault = aStream.ReadBool();
    FSimplex = krSqlReadOpt<TkrSqlSimpleExpression>(aStream, this);
}

void TkrSqlUpdateItem::SaveToStream(TkrSqlPSMWriter& aStream) const {
    aStream.WriteLString(ColumnNameStr());
    aStream.WriteBool(FDefault);
    aStream.WriteNodeOpt(FSimplex.get());
}

std::u16string TkrSqlUpdateItem::ToString() const {
    // DEFAULT takes precedence over an expression, as it does in AssignNewValue.
    return ColumnNameStr() + u" = " + (FDefault ? u"DEFAULT " : FSimplex ? FSimplex->ToString() : u"NULL ");
}

void TkrSqlUpdateItem::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    aCallback(*this, aUserData);
    if (FSimplex) FSimplex->Traverse(aCallback, aUserData, aIncludeNested);
}

// --- The two passes -------------------------------------------------------------------------------------

TkrSqlSearchedChange::TkrSqlSearchedChange(TkrSqlNode* aParent) : TkrSqlRootNode(aParent) {
    SetResolvesColumns();
}

TkrSqlSearchedChange::~TkrSqlSearchedChange() {
    // The close request is disconnected first, while the table proxy it was registered with still
    // exists.
    sdRequestClose.Disconnect();
    try {
        FT.reset();
    } catch (...) {
        // Closing the table failed; the statement goes all the same.
    }
}

void TkrSqlSearchedChange::Bind(bool aPrebinding, TkrSqlContext* aContext) {
    if (aPrebinding) return;
    TkrSqlUseGuard use(*this);
    // A call that arrives while binding is under way returns at once, which keeps it from
    // replacing the table that the outer call is working with.
    if (Binding) return;
    const TkrSqlBindingFlag binding(Binding);
    // BindColumn hands out field pointers that belong to FT, so the condition lets go of its
    // earlier binding before the old proxy is freed.
    if (FCondExpWhere) FCondExpWhere->Unbind();
    FT.reset();
    TkrSqlDatabaseProxy* database = Database();
    if (database == nullptr) throw EkrSqlDatabaseProxyException(u"Database is nil!!");
    FT = database->TableByName(this, FTableRef->FDatabaseName.Get(), FTableRef->TableNameStr(),
                               FTableRef->AliasStr(), somWriteShared, false, u"");
    if (!FT) RaiseUnableToOpenTable(FTableRef->TableNameStr(), u"");
    sdRequestClose.Register(*FT);
    // Needs the open table, because UPDATE looks up its SET columns in FT here.
    BindChange(aContext);
    if (FCondExpWhere) {
        FCondExpWhere->MatchType(aContext, krtBoolean);
        // Every column reference resolves now, before a row is read.
        FCondExpWhere->Traverse(
            [&](TkrSqlNode& aNode, void*) {
                // GetType is called for its effect of resolving the reference, and its answer is
                // dropped. The walk is told to leave nested queries out.
                if (aNode.Is<TkrSqlFieldRef>()) (void)static_cast<TkrSqlFieldRef&>(aNode).GetType(aContext);
            },
            nullptr, false);
    }
    // Set last, so a first binding that throws leaves the statement unbound and the next Execute
    // tries again.
    Bound = true;
}

TkrSqlFieldProxy* TkrSqlSearchedChange::BindColumn(TkrSqlContext* aContext, std::u16string_view aDatabaseName,
                                                   std::u16string_view aTableName,
                                                   std::u16string_view aColumnName,
                                                   const TTokenRecord* aSourceToken, TkrSqlNode* aBindingNode,
                                                   TkrSqlBindingStyle aBindingStyle, bool& aIsOuterReference,
                                                   bool aMustSucceed) {
    // Columns can be resolved only once Bind has opened the table.
    if (!FT) krAssertionFailure(u"krsqlDataManip", __LINE__);
    aIsOuterReference = false;
    // For UPDATE Orders o, the names x, Orders.x and o.x are all looked up in the target table. A
    // name not found there is no error yet: it goes on to the enclosing statement, just as c.x
    // does. The target therefore hides an outer column of the same name.
    if (aTableName.empty() || krSameTextAscii(aTableName, FTableRef->TableNameStr()) ||
        krSameTextAscii(aTableName, FTableRef->AliasStr()))
        if (TkrSqlFieldProxy* field = FT->FieldByName(aColumnName)) return field;
    if (TkrSqlNode* up = ContextParent())
        return up->BindColumn(aContext, aDatabaseName, aTableName, aColumnName, aSourceToken, aBindingNode,
                              aBindingStyle, aIsOuterReference, aMustSucceed);
    RaiseUnknownColumn(std::u16string(aColumnName) + LocationOf(aSourceToken));
}

uint32_t TkrSqlSearchedChange::Execute(TkrSqlContext* aContext, bool, TkrAbstractCursor*& aCursor,
                                       int32_t& aRecordsRead, int32_t& aRowsAffected) {
    krSqlBeginDataChange(StatementName(), aCursor);
    TkrSqlUseGuard use(*this);
    if (!Bound) Bind(false, aContext);
    // The function returns the number of changed rows, and the engine's code travels separately in
    // aResult. A nonzero code is what tells the transaction wrapper that the work failed.
    return krSqlRunImplicitTransaction(*FT, aRowsAffected, [&](uint32_t& aResult) {
        PrepareChange(aContext);
        // First pass: the ids of the qualifying rows.
        std::vector<int64_t> ids;
        {
            // Ids are gathered before a single row is changed, so the scan cannot meet its own
            // results. With SET a = a + 1 WHERE a < 10, a row with a = 5 becomes 6 and still
            // qualifies; changed during the scan, it could be found and raised again. The inner
            // block frees the builder before the second pass begins.
            TkrSqlRowBuilder builder(aContext, FT->Database(), ParentBlock(), FCondExpWhere.get());
            builder.Sources().Add(FT.get());
            builder.Execute(
                UseIndexes(),
                [&](void*) {
                    ids.push_back(FT->GetCurrentRecordID());
                    return true;
                },
                jmNone, nullptr, aRecordsRead);
        }
        // Second pass: each row read again with a write lock, in the order found.
        FT->SetIndex(u"");
        // Used as a divisor below, so DeadlineInterval must return a positive number.
        const size_t every = static_cast<size_t>(DeadlineInterval());
        int32_t changed = 0;
        for (size_t i = 0; i < ids.size(); ++i) {
            // Counted by position in the list, so skipped rows count too. With an interval of 100
            // and 250 ids, the check runs at positions 0, 100 and 200.
            if (i % every == 0) krCheckThreadDeadline();
            // Makes the row current in FT, which is what ChangeRow works on. WHERE is not
            // evaluated again; the list of ids decides.
            const uint32_t read = FT->GetRecordByID(ids[i], krltWriteLock);
            // Tested before aResult is written, so a vanished row is not taken for a failure. With
            // 5 ids, one of them gone, the statement reports 4 rows.
            if (read == kRecordDeleted) continue;  // gone since the first pass
            // A failed read supplies the code itself and ChangeRow is not called, as there is no
            // current row to change.
            aResult = read != 0 ? read : ChangeRow(aContext);
            if (aResult != 0) return 0;
            if (aContext != nullptr) aContext->StampNewRow();
            ++changed;
        }
        return changed;
    });
}

void TkrSqlSearchedChange::Unbind() {
    TkrSqlUseGuard use(*this);
    // The condition is unbound while the fields of FT still exist. Clearing Bound makes the next
    // Execute open the table again.
    if (FCondExpWhere) FCondExpWhere->Unbind();
    FT.reset();
    Bound = false;
}

bool TkrSqlSearchedChange::RefersTo(std::u16string_view aTableName) {
    // The target table counts even when WHERE does not mention it; UPDATE extends the search to
    // its SET expressions.
    if (krSameTextAscii(FTableRef->TableNameStr(), aTableName)) return true;
    return FCondExpWhere && ReferencesOf(*FCondExpWhere, aTableName, nullptr);
}

bool TkrSqlSearchedChange::RefersTo2(std::u16string_view aTableName, std::u16string_view aColumnName) {
    QualifyColumns(FTableRef->TableNameStr());
    // Unlike RefersTo, the target alone is no match, since what counts is a column used in the
    // condition. Without WHERE the answer is false.
    return FCondExpWhere && ReferencesOf(*FCondExpWhere, aTableName, &aColumnName);
}

bool TkrSqlSearchedChange::Simplify(TkrSqlContext* aContext) {
    return FCondExpWhere && FCondExpWhere->Simplify(aContext);
}

void TkrSqlSearchedChange::Assign(const TkrSqlNode& aSource) {
    CheckAssignable(aSource);
    // Replacing the trees of a bound statement would pull them away from its open table, so it has
    // to be unbound first. The copy takes over no binding.
    if (Bound) krAssertionFailure(u"krsqlDataManip", __LINE__);
    TkrSqlRootNode::Assign(aSource);
    const auto& source = static_cast<const TkrSqlSearchedChange&>(aSource);
    FTableRef = krSqlCopyOf(source.FTableRef, this);
    FCondExpWhere = krSqlCopyOf(source.FCondExpWhere, this);
}

bool TkrSqlSearchedChange::Equals(const TkrSqlNode& aNode) const {
    // The classes must be identical, so a DELETE never equals an UPDATE with the same table and
    // condition. UPDATE relies on this test for its own cast.
    if (&aNode.ClassType() != &ClassType()) return false;
    const auto& other = static_cast<const TkrSqlSearchedChange&>(aNode);
    return krSqlSameNode(FTableRef, other.FTableRef) && krSqlSameNode(FCondExpWhere, other.FCondExpWhere);
}

std::u16string TkrSqlSearchedChange::WhereText() const {
    return FCondExpWhere ? u" WHERE " + FCondExpWhere->ToString() : std::u16string();
}

// --- DELETE ---------------------------------------------------------------------------------------------

uint32_t TkrSqlDELETE::ChangeRow(TkrSqlContext*) { return FT->Delete(); }

void TkrSqlDELETE::LoadFromStream(TkrSqlPSMReader& aStream) {
    FTableRef = aStream.ReadNodeAs<TkrSqlTableRef>(this);
    // The condition may be absent, and then the statement applies to every row of the table.
    FCondExpWhere = krSqlReadOpt<TkrSqlCondExp>(aStream, this);
}

void TkrSqlDELETE::SaveToStream(TkrSqlPSMWriter& aStream) const {
    aStream.WriteNode(*FTableRef);
    aStream.WriteNodeOpt(FCondExpWhere.get());
}

std::u16string TkrSqlDELETE::ToString() const {
    return u"DELETE FROM" + FTableRef->ToString() + u" " + WhereText();
}

void TkrSqlDELETE::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    aCallback(*this, aUserData);
    FTableRef->Traverse(aCallback, aUserData, aIncludeNested);
    if (FCondExpWhere) FCondExpWhere->Traverse(aCallback, aUserData, aIncludeNested);
}

// --- UPDATE ---------------------------------------------------------------------------------------------

TkrSqlUPDATE::TkrSqlUPDATE(TkrSqlNode* aParent)
    : TkrSqlSearchedChange(aParent), FUpdateList(std::make_unique<TkrSqlUpdateList>(this)) {}

TkrSqlUPDATE::~TkrSqlUPDATE() = default;

void TkrSqlUPDATE::BindChange(TkrSqlContext* aContext) {
    // Binding can happen repeatedly, and without this each SET column would be entered once more
    // every time.
    FColumnList.Clear();
    if (FUpdateList->Count() == 0) krAssertionFailure(u"krsqlDataManip", __LINE__);
    // Under NONSTRICTASSIGNMENT the assignment rule of the execution decides alone: matching the item's
    // type here would refuse what that rule takes (a text column into a number).
    const bool nonStrict = FT->UseNonStrictAssignment();
    for (TkrSqlUpdateItem* item : *FUpdateList) {
        if (item->Simplex() != nullptr) item->Simplex()->Unbind();
        item->AddColumnDef(FColumnList);
        // A SET target is looked up in the target table alone and, unlike a column inside an
        // expression, never in the enclosing statement.
        item->F = FT->FieldByName(item->ColumnNameStr());
        if (item->F == nullptr) {
            // With a token the error can name the place in the source; otherwise it names table
            // and column.
            if (item->FColumnName.Token() != nullptr) RaiseUnknownColumnAt(item->FColumnName.Token());
            RaiseUnknownQualifiedColumn(FTableRef->TableNameStr(), item->ColumnNameStr());
        }
        if (!nonStrict && item->Simplex() != nullptr)
            item->Simplex()->MatchType(aContext, item->F->GetType());
    }
}

void TkrSqlUPDATE::PrepareChange(TkrSqlContext* aContext) {
    const bool nonStrict = FT->UseNonStrictAssignment();
    // Runs once per execution, before the row scan, so a type conflict shows up even when no row
    // qualifies.
    for (TkrSqlUpdateItem* item : *FUpdateList) item->CheckTypes(aContext, nonStrict);
}

uint32_t TkrSqlUPDATE::ChangeRow(TkrSqlContext* aContext) {
    // Every new value is computed on the row as read before any is assigned.
    for (TkrSqlUpdateItem* item : *FUpdateList) item->CalcNewValue(aContext);
    // With a = 1 and b = 2, SET a = b, b = a has computed 2 and 1 by now, and the row becomes a =
    // 2, b = 1. A single loop would assign a = 2 first and then read that 2 for b.
    for (TkrSqlUpdateItem* item : *FUpdateList) item->AssignNewValue();
    return FT->Update();
}

void TkrSqlUPDATE::Unbind() {
    TkrSqlUseGuard use(*this);
    for (TkrSqlUpdateItem* item : *FUpdateList) {
        if (item->Simplex() != nullptr) item->Simplex()->Unbind();
        // The field belongs to FT, which the base method frees below, so the pointer must not
        // outlive this call.
        item->F = nullptr;
    }
    FColumnList.Clear();
    TkrSqlSearchedChange::Unbind();
}

bool TkrSqlUPDATE::RefersTo(std::u16string_view aTableName) {
    if (TkrSqlSearchedChange::RefersTo(aTableName)) return true;
    for (TkrSqlUpdateItem* item : *FUpdateList)
        if (item->Simplex() != nullptr && item->Simplex()->RefersTo(aTableName)) return true;
    return false;
}

bool TkrSqlUPDATE::RefersTo2(std::u16string_view aTableName, std::u16string_view aColumnName) {
    if (TkrSqlSearchedChange::RefersTo2(aTableName, aColumnName)) return true;
    // Looks at the values, not at the assigned columns: SET A = B refers to B but not, by itself,
    // to A.
    for (TkrSqlUpdateItem* item : *FUpdateList)
        if (item->Simplex() != nullptr && item->Simplex()->RefersTo(aTableName, aColumnName)) return true;
    return false;
}

bool TkrSqlUPDATE::Simplify(TkrSqlContext* aContext) {
    // Returns at the first part that reports true, so the parts after it are not simplified in
    // that call.
    if (TkrSqlSearchedChange::Simplify(aContext)) return true;
    for (TkrSqlUpdateItem* item : *FUpdateList)
        if (item->Simplex() != nullptr && item->Simplex()->Simplify(aContext)) return true;
    return false;
}

void TkrSqlUPDATE::Assign(const TkrSqlNode& aSource) {
    TkrSqlSearchedChange::Assign(aSource);
    const auto& source = static_cast<const TkrSqlUPDATE&>(aSource);
    FUpdateList = krSqlCopyOf(source.FUpdateList, this);
}

bool TkrSqlUPDATE::Equals(const TkrSqlNode& aNode) const {
    // The base comparison must come first: it establishes that the classes are the same, and the
    // cast on the right depends on that.
    return TkrSqlSearchedChange::Equals(aNode) &&
           krSqlSameNode(FUpdateList, static_cast<const TkrSqlUPDATE&>(aNode).FUpdateList);
}

void TkrSqlUPDATE::LoadFromStream(TkrSqlPSMReader& aStream) {
    // Table, SET list, condition: SaveToStream writes the same order, and the two must change
    // together.
    FTableRef = aStream.ReadNodeAs<TkrSqlTableRef>(this);
    FUpdateList = aStream.ReadNodeAs<TkrSqlUpdateList>(this);
    FCondExpWhere = krSqlReadOpt<TkrSqlCondExp>(aStream, this);
}

void TkrSqlUPDATE::SaveToStream(TkrSqlPSMWriter& aStream) const {
    aStream.WriteNode(*FTableRef);
    aStream.WriteNode(*FUpdateList);
    aStream.WriteNodeOpt(FCondExpWhere.get());
}

std::u16string TkrSqlUPDATE::ToString() const {
    return u"UPDATE" + FTableRef->ToString() + u" SET " + FUpdateList->ToString() + WhereText();
}

void TkrSqlUPDATE::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    // The statement itself comes first, then its parts in the order of the SQL text.
    aCallback(*this, aUserData);
    FTableRef->Traverse(aCallback, aUserData, aIncludeNested);
    FUpdateList->Traverse(aCallback, aUserData, aIncludeNested);
    if (FCondExpWhere) FCondExpWhere->Traverse(aCallback, aUserData, aIncludeNested);
}

}  // namespace kr
