#include "engine/sql/ddl/ddl_index.h"

#include "engine/sql/expr/value_rules.h"
#include "engine/sql/proxy/sql_database_proxy.h"
#include "engine/sql/proxy/sql_field_defs.h"
#include "engine/sql/proxy/sql_field_proxy.h"
#include "engine/sql/proxy/sql_table_proxy.h"
#include "engine/sql/tree/psm_stream.h"
#include "platform/string_list.h"

namespace kr {

namespace {

constexpr std::u16string_view kForeignKeyIndex = u"$SQL$FOREIGNKEY$DETAIL$INDEX#";
constexpr std::u16string_view kSequentialIndex = u"Sequential Access Index";

std::u16string Quoted(std::u16string_view aName) { return u"\"" + std::u16string(aName) + u"\""; }

}  // namespace

// --- CREATE INDEX -------------------------------------------------------------------------------------

TkrSqlCREATEINDEX::TkrSqlCREATEINDEX(TkrSqlNode* aParent) : TkrSqlCREATE(aParent) {}
TkrSqlCREATEINDEX::~TkrSqlCREATEINDEX() = default;

TkrSqlIndexElement* TkrSqlCREATEINDEX::AddElement(std::unique_ptr<TkrSqlIndexElement> aElement) {
    ElementList.push_back(std::move(aElement));
    return ElementList.back().get();
}

uint32_t TkrSqlCREATEINDEX::Execute(TkrSqlContext*, bool, TkrAbstractCursor*&, int32_t&, int32_t&) {
    CheckNoProcessingMode(u"CREATE INDEX");
    CheckDDLAllowed();
    TkrSqlDatabaseProxy& database = Database()->GetDatabase(DatabaseNameStr());
    const std::u16string tableName = TableNameStr();
    std::unique_ptr<TkrSqlTableProxy> table =
        database.TableByName(this, u"", tableName, u"", somWriteExclusive, false, u"");
    if (!table) RaiseUnableToOpenTable(tableName, u"");
    if (table->IsTemp() && table->GetRecordCount() > 0)
        throw EkrInternalSQLException(
            u"You cannot add an index to a non-empty # table. Use a ## or ### table instead");
    std::vector<TkrIndexFieldDef> keyFields;
    std::vector<std::u16string> columns;
    for (const auto& element : ElementList) {
        const std::u16string column = element->FCol->ColumnNameStr();
        TkrSqlFieldProxy* field = table->FieldByName(column);
        columns.push_back(column);
        if (field == nullptr)
            throw EkrInternalSQLException(u"Column %s referenced in CREATE INDEX not found in table %s",
                                          {column, tableName});
        const TkrSqlCompareFlags* flags = element->FCompareFlags.get();
        const auto locale = static_cast<uint32_t>(element->GetLocale());
        keyFields.emplace_back(
            field->Index(), element->FDescending, element->FIgnoreCase,
            flags != nullptr && flags->FIgnoreKanaType, flags != nullptr && flags->FIgnoreNonSpace,
            flags != nullptr && flags->FIgnoreSymbols, flags != nullptr && flags->FIgnoreWidth, locale,
            flags != nullptr && flags->FUseStringSort, element->FNullBehaviour);
    }
    // The columns of a primary index are made required first: the restructure that makes them so does
    // not take a column that an index already uses.
    if (FPrimary) {
        table->EnsureRequired(columns);
        table = database.TableByName(this, u"", tableName, u"", somWriteExclusive, false, u"");
        if (!table) RaiseUnableToOpenTable(tableName, u"");
    }
    table->AddIndex(IndexNameStr(), FUnique || FPrimary ? idNull : idAll, FPrimary, keyFields, u"");
    return 0;
}

void TkrSqlCREATEINDEX::Assign(const TkrSqlNode& aSource) {
    CheckAssignable(aSource);
    const auto& source = static_cast<const TkrSqlCREATEINDEX&>(aSource);
    if (&source == this) return;
    TkrSqlRootNode::Assign(aSource);
    FDatabaseName.Set(source.FDatabaseName.Get());
    FTableName.Set(source.TableNameStr());
    FIndexName.Set(source.IndexNameStr());
    FUnique = source.FUnique;
    FPrimary = source.FPrimary;
    Clear();
    for (const auto& element : source.ElementList) {
        auto copy = element->Clone(this);
        ElementList.emplace_back(static_cast<TkrSqlIndexElement*>(copy.release()));
    }
}

bool TkrSqlCREATEINDEX::Equals(const TkrSqlNode& aNode) const {
    if (!aNode.Is<TkrSqlCREATEINDEX>()) return false;
    const auto& o = static_cast<const TkrSqlCREATEINDEX&>(aNode);
    if (!os::CaseFoldEquals(TableNameStr(), o.TableNameStr()) ||
        !os::CaseFoldEquals(FDatabaseName.Get(), o.FDatabaseName.Get()) || FUnique != o.FUnique ||
        FPrimary != o.FPrimary || ElementList.size() != o.ElementList.size())
        return false;
    for (size_t i = 0; i < ElementList.size(); ++i)
        if (!ElementList[i]->Equals(*o.ElementList[i])) return false;
    return true;
}

void TkrSqlCREATEINDEX::LoadFromStream(TkrSqlPSMReader& aStream) {
    Clear();
    FUnique = aStream.ReadBool();
    FPrimary = aStream.ReadBool();
    FIndexName = krSqlStoredName(aStream.ReadLString());
    FTableName = krSqlStoredName(aStream.ReadLString());
    FDatabaseName = krSqlStoredName(aStream.ReadLString());
    for (int32_t i = 0, n = aStream.ReadCount(); i < n; ++i)
        ElementList.push_back(aStream.ReadNodeAs<TkrSqlIndexElement>(this));
}

void TkrSqlCREATEINDEX::SaveToStream(TkrSqlPSMWriter& aStream) const {
    aStream.WriteBool(FUnique);
    aStream.WriteBool(FPrimary);
    aStream.WriteLString(IndexNameStr());
    aStream.WriteLString(TableNameStr());
    aStream.WriteLString(DatabaseNameStr());
    aStream.WriteInt(ElementCount());
    for (const auto& element : ElementList) aStream.WriteNode(*element);
}

std::u16string TkrSqlCREATEINDEX::ToString() const {
    std::u16string text = u"CREATE";
    if (FUnique) text += u" UNIQUE";
    text += u" INDEX " + IndexNameStr() + u" ON " + TableNameStr() + u" (";
    for (size_t i = 0; i < ElementList.size(); ++i) {
        if (i > 0) text += u", ";
        text += ElementList[i]->ToString();
    }
    return text + u")";
}

// --- DROP INDEX ---------------------------------------------------------------------------------------

uint32_t TkrSqlDROPINDEX::Execute(TkrSqlContext*, bool, TkrAbstractCursor*&, int32_t&, int32_t&) {
    CheckNoProcessingMode(u"DROP INDEX");
    CheckDDLAllowed();
    TkrSqlDatabaseProxy& database = Database()->GetDatabase(DatabaseNameStr());
    const std::u16string indexName = IndexNameStr();
    if (indexName.find(kForeignKeyIndex) != std::u16string::npos)
        throw EkrInternalSQLException(
            u"Can't drop implicit SQL constraint index with DROP INDEX. Use ALTER TABLE ... DROP CONSTRAINT "
            u"instead");
    const std::u16string tableName = TableNameStr();
    std::unique_ptr<TkrSqlTableProxy> table =
        database.TableByName(this, u"", tableName, u"", somWriteExclusive, false, u"");
    if (!table) RaiseUnableToOpenTable(tableName, u"");
    if (FCheckExists && !table->IndexExists(indexName)) return 0;
    std::u16string referencing;
    if (table->IndexHasReferences(indexName, referencing))
        throw EkrInternalSQLException(u"Index " + Quoted(tableName) + u"." + Quoted(indexName) +
                                      u" cannot be dropped. It is being referenced from table " +
                                      Quoted(referencing));
    const bool wasDefault = os::CaseFoldEquals(table->DefaultIndex(), indexName);
    table->DeleteIndex(indexName);
    if (wasDefault) table->SetDefaultIndex(kSequentialIndex);
    return 0;
}

void TkrSqlDROPINDEX::Assign(const TkrSqlNode& aSource) {
    CheckAssignable(aSource);
    const auto& source = static_cast<const TkrSqlDROPINDEX&>(aSource);
    if (&source == this) return;
    TkrSqlRootNode::Assign(aSource);
    FDatabaseName.Set(source.FDatabaseName.Get());
    FTableName.Set(source.TableNameStr());
    FIndexName.Set(source.IndexNameStr());
    FCheckExists = source.FCheckExists;
}

bool TkrSqlDROPINDEX::Equals(const TkrSqlNode& aNode) const {
    if (!aNode.Is<TkrSqlDROPINDEX>()) return false;
    const auto& o = static_cast<const TkrSqlDROPINDEX&>(aNode);
    return os::CaseFoldEquals(FDatabaseName.Get(), o.FDatabaseName.Get()) &&
           os::CaseFoldEquals(TableNameStr(), o.TableNameStr()) &&
           os::CaseFoldEquals(IndexNameStr(), o.IndexNameStr()) && FCheckExists == o.FCheckExists;
}

void TkrSqlDROPINDEX::LoadFromStream(TkrSqlPSMReader& aStream) {
    FDatabaseName = krSqlStoredName(aStream.ReadLString());
    FIndexName = krSqlStoredName(aStream.ReadLString());
    FTableName = krSqlStoredName(aStream.ReadLString());
    FCheckExists = aStream.ReadBool();
}

void TkrSqlDROPINDEX::SaveToStream(TkrSqlPSMWriter& aStream) const {
    aStream.WriteLString(DatabaseNameStr());
    aStream.WriteLString(IndexNameStr());
    aStream.WriteLString(TableNameStr());
    aStream.WriteBool(FCheckExists);
}

std::u16string TkrSqlDROPINDEX::ToString() const {
    std::u16string text = u"DROP INDEX ";
    if (FCheckExists) text += u"IF EXISTS ";
    const std::u16string database = DatabaseNameStr();
    if (!database.empty()) text += database + u".";
    return text + TableNameStr() + u"." + IndexNameStr();
}

}  // namespace kr
