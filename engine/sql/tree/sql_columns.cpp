/*
 * Keeps column names either as tokens of the SQL text or as strings, and builds on them the column
 * nodes and the result column list of a statement. Nodes read and change their names through
 * TkrSqlName, which decides when a token is given up. Streams carry text only, so a node loaded
 * into a fresh object has no token and no location. The list owns its columns, and a column frees
 * its info object only when it is hidden.
 */
#include "engine/sql/tree/sql_columns.h"

#include "engine/sql/parser/token_list.h"
#include "engine/sql/tree/psm_stream.h"
#include "platform/format.h"
#include "platform/string_list.h"

namespace kr {

namespace {

// Makes a copy, so the name outlives the token it came from.
std::u16string TokenNameText(const TTokenRecord* aToken) {
    return std::u16string(RemoveEnclosingQuotes(TokenRecText(aToken)));
}
}  // namespace

// --- TkrSqlName -------------------------------------------------------------------------------------

std::u16string TkrSqlName::Get() const { return std::u16string(View()); }

// The comparison is exact, case included. With the token "Order Total" held, setting Order Total
// keeps it and its location, while order total replaces it by a string.
void TkrSqlName::Set(std::u16string_view aValue) {
    if (fToken != nullptr && Get() == aValue) return;
    fToken = nullptr;
    fStr.assign(aValue);
}

std::u16string TkrSqlName::Location() const { return TkrSqlNode::LocationOf(fToken); }

// --- TkrSqlColumn -----------------------------------------------------------------------------------

void TkrSqlColumn::Assign(const TkrSqlNode& aSource) {
    // Has to come before the cast, which does not check the type of aSource itself.
    CheckAssignable(aSource);
    // Passes the text, not the token, so the copy has no location, unlike the names copied by
    // AssignNames.
    SetColumnNameStr(static_cast<const TkrSqlColumn&>(aSource).ColumnNameStr());
}

bool TkrSqlColumn::Equals(const TkrSqlNode& aNode) const {
    // Folds case beyond ASCII: ä equals Ä here, but not for two insert items.
    return aNode.Is<TkrSqlColumn>() &&
           os::CaseFoldEquals(ColumnNameStr(), static_cast<const TkrSqlColumn&>(aNode).ColumnNameStr());
}

void TkrSqlColumn::LoadFromStream(TkrSqlPSMReader& aStream) { SetColumnNameStr(aStream.ReadLString()); }

void TkrSqlColumn::SaveToStream(TkrSqlPSMWriter& aStream) const { aStream.WriteLString(ColumnNameStr()); }

std::u16string TkrSqlColumn::ToString() const {
    const std::u16string name = ColumnNameStr();
    if (name.find(u' ') != std::u16string::npos || IsReservedWord(name)) return u" \"" + name + u"\"";
    return u" " + name;
}

void TkrSqlColumn::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool) {
    // A column has no nested nodes, so it visits only itself and the last argument makes no
    // difference.
    aCallback(*this, aUserData);
}

// --- TkrSqlBaseColumn -------------------------------------------------------------------------------

void TkrSqlBaseColumn::AssignNames(const TkrSqlBaseColumn& aSource) {
    // Copies the tokens along with the strings. The copy keeps its location but also depends on
    // the same token list staying alive.
    FFieldName = aSource.FFieldName;
    FTableName = aSource.FTableName;
}

void TkrSqlBaseColumn::LoadFromStream(TkrSqlPSMReader& aStream) {
    // The order has to match SaveToStream, table before field, or the two names would come back
    // swapped.
    SetTableNameStr(aStream.ReadLString());
    SetFieldNameStr(aStream.ReadLString());
}

void TkrSqlBaseColumn::SaveToStream(TkrSqlPSMWriter& aStream) const {
    aStream.WriteLString(TableNameStr());
    aStream.WriteLString(FieldNameStr());
}

// --- TkrSqlInsertItem -------------------------------------------------------------------------------

void TkrSqlInsertItem::AddColumnDef(TkrColumnList& aTargetColumns) {
    // Hands over the text only, so the result column has no token and answers an empty location.
    aTargetColumns.AddColumn(ColumnNameStr(), nullptr);
}

void TkrSqlInsertItem::Assign(const TkrSqlNode& aSource) {
    CheckAssignable(aSource);
    SetColumnNameStr(static_cast<const TkrSqlInsertItem&>(aSource).ColumnNameStr());
}

bool TkrSqlInsertItem::Equals(const TkrSqlNode& aNode) const {
    return aNode.Is<TkrSqlInsertItem>() &&
           krSameTextAscii(ColumnNameStr(), static_cast<const TkrSqlInsertItem&>(aNode).ColumnNameStr());
}

void TkrSqlInsertItem::LoadFromStream(TkrSqlPSMReader& aStream) { SetColumnNameStr(aStream.ReadLString()); }

void TkrSqlInsertItem::SaveToStream(TkrSqlPSMWriter& aStream) const { aStream.WriteLString(ColumnNameStr()); }

std::u16string TkrSqlInsertItem::ToString() const { return ColumnNameStr(); }

void TkrSqlInsertItem::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool) {
    aCallback(*this, aUserData);
}

// --- TkrColumn, TkrColumnList -----------------------------------------------------------------------

TkrColumn::~TkrColumn() {
    // The info of a column that is not hidden belongs to someone else and is left alone.
    if (FHidden) delete FInfo;
}

std::u16string TkrColumn::Name() const {
    // A name set later wins over the token, though the column still reports the token's location.
    if (!FName.empty()) return FName;
    return FToken != nullptr ? TokenNameText(FToken) : u"";
}

std::u16string TkrColumn::Location() const { return TkrSqlNode::LocationOf(FToken); }

void TkrColumnList::Clear() noexcept { FList.clear(); }

TkrColumn& TkrColumnList::AddColumn(const TTokenRecord* aToken, TkrObject* aInfo) {
    // The vector holds pointers, so the returned reference stays valid while the list grows, until
    // Clear.
    return *FList.emplace_back(std::make_unique<TkrColumn>(aToken, aInfo));
}

TkrColumn& TkrColumnList::AddColumn(std::u16string_view aName, TkrObject* aInfo) {
    // The nullptr selects the token overload, since a plain pointer conversion is preferred to
    // building a string_view.
    TkrColumn& column = AddColumn(nullptr, aInfo);
    column.SetName(aName);
    return column;
}

TkrColumn& TkrColumnList::AddColumn(std::u16string_view aName, std::unique_ptr<TkrObject> aInfo, bool) {
    TkrColumn& column = AddColumn(aName, nullptr);
    // Released only once the column exists: if adding it throws, aInfo still frees the object.
    column.FInfo = aInfo.release();
    column.FHidden = true;  // a hidden column owns its info
    return column;
}

int32_t TkrColumnList::IndexOf(std::u16string_view aSearch) const {
    // With duplicate names the earliest column wins.
    for (size_t i = 0; i < FList.size(); ++i)
        if (krSameTextAscii(FList[i]->Name(), aSearch)) return static_cast<int32_t>(i);
    return -1;
}

TkrColumn& TkrColumnList::GetColumn(int32_t aIndex) const {
    // Also catches the -1 that IndexOf answers when no column matches.
    if (aIndex < 0 || aIndex >= Count())
        throw os::EListError(os::Format(u"List index out of bounds (%d)", {aIndex}));
    return *FList[static_cast<size_t>(aIndex)];
}

}  // namespace kr
