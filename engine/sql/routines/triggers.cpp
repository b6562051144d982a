// CREATE TRIGGER, DROP TRIGGER and the trigger rows of the catalog.
#include "engine/sql/routines/triggers.h"

#include <map>
#include <mutex>
#include <set>

#include "engine/foundation/memory_stream.h"
#include "engine/foundation/text_utils.h"
#include "engine/server/sql_engine_classes.h"
#include "engine/sql/builder/sql_builder.h"
#include "engine/sql/ddl/ddl_catalog.h"
#include "engine/sql/expr/conditions.h"
#include "engine/sql/proxy/sql_database_proxy.h"
#include "engine/sql/proxy/sql_table_proxy.h"
#include "engine/sql/tree/psm_stream.h"
#include "engine/sql/tree/sql_columns.h"
#include "engine/sql/tree/sql_context.h"
#include "platform/codepage.h"
#include "platform/string_list.h"

namespace kr {

namespace {

// The first value written for each stored trigger. Loading keeps it in StreamVersion but decides
// about the layout by the version of the reader.
constexpr int32_t kEngineVersion = 45015;

// The catalog lock of aCatalog for one scope.
class CatalogGuard {
  public:
    // Storing, dropping and loading each take several calls on the catalog; the lock makes them
    // one unit and is released on an exception too.
    explicit CatalogGuard(TkrSqlPSMDictionary& aCatalog) : fCatalog(aCatalog) { fCatalog.Lock(); }
    ~CatalogGuard() { fCatalog.Unlock(); }
    CatalogGuard(const CatalogGuard&) = delete;
    CatalogGuard& operator=(const CatalogGuard&) = delete;

  private:
    TkrSqlPSMDictionary& fCatalog;
};

// The catalog of aDatabase; raises 12289 when it is disabled.
TkrSqlPSMDictionary& EnabledCatalog(TkrSqlDatabaseProxy& aDatabase) {
    // For statements that change the catalog, where a disabled catalog has to be an error.
    // krLoadTriggersForTable asks for the catalog itself, since a table must still open when the
    // catalog is off.
    TkrSqlPSMDictionary* catalog = aDatabase.PsmDictionary();
    if (catalog == nullptr) throw EkrSqlPSMException(12289u, u"The catalog of stored objects is disabled");
    catalog->CheckEnabled();
    return *catalog;
}

// Names are stored as ANSI text: one the code page cannot hold would come back as another name.
void CheckStorableName(std::u16string_view aName, std::u16string_view aWhat) {
    // The name is converted to the code page and back, and must come out unchanged. On a Western
    // code page a name in Cyrillic letters does not survive this and is refused; an empty name,
    // such as an alias that is not set, passes.
    const uint32_t codePage = os::AnsiCodePage();
    if (os::CodePageToUtf16(os::Utf16ToCodePage(aName, codePage), codePage) != aName)
        throw EkrInternalSQLException(u"The " + std::u16string(aWhat) + u" cannot be stored: " +
                                      std::u16string(aName));
}

}  // namespace

// --- CREATE TRIGGER ---------------------------------------------------------------------------------------

TkrSqlCREATETRIGGER::TkrSqlCREATETRIGGER(TkrSqlNode* aParent) : TkrSqlCREATE(aParent) {
    // Lets this node take part in the lookup of column names, which BindColumn answers for OLD and
    // NEW.
    SetResolvesColumns();
}

TkrSqlCREATETRIGGER::~TkrSqlCREATETRIGGER() = default;

void TkrSqlCREATETRIGGER::SetDatabase(TkrSqlDatabaseProxy* aDatabase) {
    TkrSqlCREATE::SetDatabase(aDatabase);
    // The body is a subtree of its own and needs the same proxy.
    if (FBlock) FBlock->SetDatabase(aDatabase);
}

void TkrSqlCREATETRIGGER::Assign(const TkrSqlNode&) { RaiseNotImplemented(u""); }

// A trigger is not copied as a tree. Each cursor gets its own nodes by reading the catalog row
// again in krLoadTriggersForTable.
std::unique_ptr<TkrSqlNode> TkrSqlCREATETRIGGER::Clone(TkrSqlNode*) const { RaiseNotImplemented(u""); }

bool TkrSqlCREATETRIGGER::Equals(const TkrSqlNode&) const { RaiseNotImplemented(u""); }

// An alias is added to the standard name and does not replace it: with the alias o for the old
// row, both o.Qty and OLD.Qty name that row. An alias that is not set must not match, hence the
// test for empty.
bool TkrSqlCREATETRIGGER::NamesRow(std::u16string_view aQualifier, bool aOld) const {
    const std::u16string alias = aOld ? OldAliasStr() : NewAliasStr();
    return (!alias.empty() && krSameTextAscii(aQualifier, alias)) ||
           krSameTextAscii(aQualifier, aOld ? u"OLD" : u"NEW");
}

TkrSqlFieldProxy* TkrSqlCREATETRIGGER::BindColumn(TkrSqlContext*, std::u16string_view,
                                                  std::u16string_view aTableName,
                                                  std::u16string_view aColumnName,
                                                  const TTokenRecord* aSourceToken, TkrSqlNode*,
                                                  TkrSqlBindingStyle, bool&, bool aMustSucceed) {
    // The old row is tried first, so a qualifier that fits both rows, such as OLD when it is also
    // the alias of the new row, means the old one.
    if (!aTableName.empty() && NamesRow(aTableName, true)) {
        // The row pointers are set only while ExecuteBody runs. Binding such a name at any other
        // time ends in this exception.
        if (FOldProxy == nullptr) throw EkrSqlPSMException(u"Invalid use of OLD. pseudo-table prefix.");
        return FOldProxy->FieldByName(aColumnName);
    }
    if (!aTableName.empty() && NamesRow(aTableName, false)) {
        if (FNewProxy == nullptr) throw EkrSqlPSMException(u"Invalid use of trigger pseudo-table prefix.");
        return FNewProxy->FieldByName(aColumnName);
    }
    // Reached by names without a qualifier and by qualifiers that are neither row. A bare column
    // name is not looked up in OLD or NEW, so a body has to write the prefix.
    if (!aMustSucceed) return nullptr;
    if (aTableName.empty())
        throw EkrSqlPSMException(u"Unknown column " + std::u16string(aColumnName) + LocationOf(aSourceToken));
    throw EkrInternalSQLException(u"No node could resolve the column name " + std::u16string(aTableName) +
                                  u"." + std::u16string(aColumnName) + u" " + LocationOf(aSourceToken));
}

// Reads the fields in exactly the order in which SaveToStream writes them. The stream has no field
// names, so a field added, removed or moved in one method must be changed in the other, with a
// version test for rows already stored.
void TkrSqlCREATETRIGGER::LoadFromStream(TkrSqlPSMReader& aStream) {
    StreamVersion = aStream.ReadInt();
    FDefaultStringLocale.reset();
    // Streams before version 2 have no locale. Reading one from them would take the bytes of the
    // trigger name and shift everything after it.
    if (aStream.Version() >= 2) {
        // Zero stands for "no locale", and the descriptor then stays null.
        if (const int32_t locale = aStream.ReadInt(); locale != 0) {
            FDefaultStringLocale = std::make_unique<TkrLocaleDescriptor>(nullptr);
            FDefaultStringLocale->SetLocale(static_cast<uint32_t>(locale));
        }
    }
    SetTriggerNameStr(aStream.ReadLString());
    SetDatabaseNameStr(aStream.ReadLString());
    SetTargetTableStr(aStream.ReadLString());
    SetDescriptionStr(aStream.ReadWString());
    // Keeps the three event bits and drops anything above them: a stored 9 becomes 1.
    FTriggerIntercept = static_cast<TkrSqlTriggerInterceptSet>(aStream.ReadInt() & 7);
    // Zero is BEFORE and any other number is AFTER, so no value is rejected.
    FTriggerType = aStream.ReadInt() == 0 ? ttBefore : ttAfter;
    FBlock = aStream.ReadNodeAs<TkrSqlStatementBlock>(this);
    FSource = aStream.ReadWString();
    std::unique_ptr<TkrSqlNode> columns = aStream.ReadNodeOpt(this);
    // The class is checked before the static_cast below, since the stream could hold a node of
    // another kind here. A missing list is valid and leaves the pointer null.
    if (columns && !columns->Is<TkrSqlNodeList>())
        throw EkrInternalSQLException(u"Error loading trigger %s: invalid UPDATE OF list",
                                      {TriggerNameStr()});
    FUpdateColumnList.reset(static_cast<TkrSqlNodeList*>(columns.release()));
    SetOldAliasStr(aStream.ReadLString());
    SetNewAliasStr(aStream.ReadLString());
    std::unique_ptr<TkrSqlNode> condition = aStream.ReadNodeOpt(this);
    // The same check as for the column list: a trigger without WHEN has no node here, and a node
    // of a wrong class stops the load.
    if (condition && !condition->Is<TkrSqlCondExp>())
        throw EkrInternalSQLException(u"Error loading trigger %s: invalid WHEN condition",
                                      {TriggerNameStr()});
    FTriggerCond.reset(static_cast<TkrSqlCondExp*>(condition.release()));
}

void TkrSqlCREATETRIGGER::SaveToStream(TkrSqlPSMWriter& aStream) const {
    const std::u16string name = TriggerNameStr(), database = DatabaseNameStr(), table = TargetTableStr();
    const std::u16string oldAlias = OldAliasStr(), newAlias = NewAliasStr();
    // All names are checked before the first byte is written, so a name that cannot be stored
    // leaves the stream untouched.
    CheckStorableName(name, u"trigger name");
    CheckStorableName(database, u"database name");
    CheckStorableName(table, u"table name");
    CheckStorableName(oldAlias, u"OLD alias");
    CheckStorableName(newAlias, u"NEW alias");
    aStream.WriteInt(kEngineVersion);
    aStream.WriteInt(FDefaultStringLocale ? static_cast<int32_t>(FDefaultStringLocale->Locale()) : 0);
    aStream.WriteLString(name);
    aStream.WriteLString(database);
    aStream.WriteLString(table);
    // The description and the source text are written as wide strings and so need no check against
    // the code page.
    aStream.WriteWString(DescriptionStr());
    aStream.WriteInt(FTriggerIntercept);
    aStream.WriteInt(FTriggerType);
    // The body is not optional: LoadFromStream reads it as a required node, unlike the column list
    // and the condition.
    if (!FBlock) krAssertionFailure(u"triggers", __LINE__);
    aStream.WriteNode(*FBlock);
    aStream.WriteWString(FSource);
    aStream.WriteNodeOpt(FUpdateColumnList.get());
    aStream.WriteLString(oldAlias);
    aStream.WriteLString(newAlias);
    aStream.WriteNodeOpt(FTriggerCond.get());
}

std::u16string TkrSqlCREATETRIGGER::ToString() const {
    std::u16string text = u"CREATE TRIGGER ";
    if (const std::u16string database = DatabaseNameStr(); !database.empty()) text += database + u".";
    text += TriggerNameStr();
    text += FTriggerType == ttAfter ? u" AFTER " : u" BEFORE";
    if (FiresOn(tiInsert)) text += u" INSERT ";
    if (FiresOn(tiUpdate)) text += u" UPDATE ";
    if (FiresOn(tiDelete)) text += u" DELETE ";
    text += u" ON " + TargetTableStr() + u" ";
    if (FTriggerCond) text += u" WHEN (" + FTriggerCond->ToString() + u") ";
    if (FBlock) text += FBlock->ToString();
    return text;
}

void TkrSqlCREATETRIGGER::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    aCallback(*this, aUserData);
    if (FBlock) FBlock->Traverse(aCallback, aUserData, aIncludeNested);
}

bool TkrSqlCREATETRIGGER::RefersTo(std::u16string_view aTableName) {
    return FBlock && FBlock->RefersTo(aTableName);
}

bool TkrSqlCREATETRIGGER::RefersTo2(std::u16string_view aTableName, std::u16string_view aColumnName) {
    if (FBlock && FBlock->RefersTo2(aTableName, aColumnName)) return true;
    // The columns of UPDATE OF belong to the target table, so they count only when that table is
    // the one asked about. A trigger on Orders with UPDATE OF Qty refers to ORDERS and QTY, as
    // case is ignored for both names.
    if (!FUpdateColumnList || !os::CaseFoldEquals(aTableName, TargetTableStr())) return false;
    for (int32_t i = 0; i < FUpdateColumnList->Count(); ++i) {
        const TkrSqlNode* item = FUpdateColumnList->GetItem(i);
        if (item->Is<TkrSqlInsertItem>() &&
            os::CaseFoldEquals(static_cast<const TkrSqlInsertItem*>(item)->ColumnNameStr(), aColumnName))
            return true;
    }
    return false;
}

bool TkrSqlCREATETRIGGER::Simplify(TkrSqlContext* aContext) { return FBlock && FBlock->Simplify(aContext); }

void TkrSqlCREATETRIGGER::Unbind() {
    if (FBlock) FBlock->Unbind();
}

uint32_t TkrSqlCREATETRIGGER::Execute(TkrSqlContext* aContext, bool, TkrAbstractCursor*&, int32_t&,
                                      int32_t&) {
    CheckNoProcessingMode(u"CREATE TRIGGER");
    CheckDDLAllowed();
    TkrSqlDatabaseProxy& database = Database()->GetDatabase(DatabaseNameStr());
    const std::u16string table = TargetTableStr();
    // A shared open comes first so that a table that cannot be opened at all gets a different
    // message from one that is merely in use. The proxy is a temporary that is gone at the end of
    // the condition; if it were kept, it would itself stand in the way of the exclusive open
    // below.
    if (!database.TableByName(this, u"", table, u"", somWriteShared, false, u""))
        RaiseStatementError(u"Unable to open table: \"" + table + u"\" ");
    // The exclusive open proves that no other cursor has the table open, so none keeps running with the
    // triggers it loaded before this change. It is held until the trigger is stored.
    std::unique_ptr<TkrSqlTableProxy> exclusive =
        database.TableByName(this, u"", table, u"", somWriteExclusive, false, u"");
    if (!exclusive)
        RaiseStatementError(u"Unable to obtain exclusive access to table: \"" + table + u"\"" +
                            TableNameLocationStr());
    // Checked only now because IsTemp needs the opened table. The leading # is a second sign of a
    // temporary table, taken from the name alone.
    if (exclusive->IsTemp() || table.starts_with(u"#"))
        throw EkrInternalSQLException(u"Triggers on temporary tables are not supported");
    // Records the locale for string literals that is in force at creation, so that every later
    // firing uses it. It is reset first, so running the statement again does not keep the locale
    // of an earlier run.
    FDefaultStringLocale.reset();
    if (aContext != nullptr && aContext->DefaultStringLiteralLocale() != nullptr &&
        aContext->DefaultStringLiteralLocale()->Locale() != 0) {
        FDefaultStringLocale = std::make_unique<TkrLocaleDescriptor>(nullptr);
        FDefaultStringLocale->SetLocale(aContext->DefaultStringLiteralLocale()->Locale());
    }
    // Only an ALTER may replace a trigger of the same name. The exclusive table proxy is still
    // alive here and is released on return.
    krStoreTrigger(database, *this, IsAlter);
    return 0;
}

// --- DROP TRIGGER -----------------------------------------------------------------------------------------

void TkrSqlDROPTRIGGER::Assign(const TkrSqlNode& aSource) {
    // Has to come before the static_cast, which relies on the source being of this class.
    CheckAssignable(aSource);
    const auto& source = static_cast<const TkrSqlDROPTRIGGER&>(aSource);
    if (&source == this) return;
    TkrSqlRootNode::Assign(aSource);
    FCheckExists = source.FCheckExists;
    FTriggerName.Set(source.TriggerNameStr());
    FDatabaseName.Set(source.FDatabaseName.Get());
}

bool TkrSqlDROPTRIGGER::Equals(const TkrSqlNode& aNode) const {
    if (!aNode.Is<TkrSqlDROPTRIGGER>()) return false;
    const auto& o = static_cast<const TkrSqlDROPTRIGGER&>(aNode);
    // Names that differ only in case are equal, but a DROP that tolerates a missing trigger is not
    // equal to one that does not.
    return os::CaseFoldEquals(TriggerNameStr(), o.TriggerNameStr()) &&
           os::CaseFoldEquals(DatabaseNameStr(), o.DatabaseNameStr()) && FCheckExists == o.FCheckExists;
}

// The order must stay the same as in SaveToStream.
void TkrSqlDROPTRIGGER::LoadFromStream(TkrSqlPSMReader& aStream) {
    SetTriggerNameStr(aStream.ReadLString());
    SetDatabaseNameStr(aStream.ReadLString());
    FCheckExists = aStream.ReadBool();
}

void TkrSqlDROPTRIGGER::SaveToStream(TkrSqlPSMWriter& aStream) const {
    aStream.WriteLString(TriggerNameStr());
    aStream.WriteLString(DatabaseNameStr());
    aStream.WriteBool(FCheckExists);
}

std::u16string TkrSqlDROPTRIGGER::ToString() const { return u"DROP TRIGGER " + TriggerNameStr(); }

uint32_t TkrSqlDROPTRIGGER::Execute(TkrSqlContext*, bool, TkrAbstractCursor*&, int32_t&, int32_t&) {
    CheckNoProcessingMode(u"DROP TRIGGER");
    CheckDDLAllowed();
    TkrSqlDatabaseProxy& database = Database()->GetDatabase(DatabaseNameStr());
    TkrSqlPSMDictionary& catalog = EnabledCatalog(database);
    // Held until the method returns, so the trigger found by QueryInfo is still the same one when
    // it is dropped.
    CatalogGuard guard(catalog);
    const std::u16string name = TriggerNameStr();
    std::u16string target, description, source;
    // Besides proving that the trigger exists, this gives its target table, which the statement
    // itself does not name.
    if (!catalog.QueryInfo(ckTrigger, name, target, description, source)) {
        // With FCheckExists set, a missing trigger is a success and nothing is changed.
        if (!FCheckExists) throw EkrSqlPSMException(u"Unknown trigger:%s", {name});
        return 0;
    }
    std::unique_ptr<TkrSqlTableProxy> exclusive;
    // The table may have been deleted while its trigger row remained. The row can then be dropped
    // without opening anything; insisting on the table would make such a trigger impossible to
    // remove.
    if (database.TableExists(target, u"")) {
        // As with CREATE TRIGGER, exclusive access means that no open cursor goes on firing its
        // own loaded copy after the drop.
        exclusive = database.TableByName(this, u"", target, u"", somWriteExclusive, false, u"");
        if (!exclusive) RaiseStatementError(u"Unable to open table: \"" + target + u"\" ");
    }
    // The table stays among the noted targets. That does no harm: the next cursor asks the catalog
    // and gets an empty list.
    catalog.Drop(ckTrigger, name);
    return 0;
}

// --- Catalog rows -----------------------------------------------------------------------------------------

void krStoreTrigger(TkrSqlDatabaseProxy& aDatabase, const TkrSqlCREATETRIGGER& aTrigger, bool aCanOverwrite) {
    TkrSqlPSMDictionary& catalog = EnabledCatalog(aDatabase);
    CatalogGuard guard(catalog);
    const std::u16string name = aTrigger.TriggerNameStr();
    std::u16string path;
    // Noted before the row is written, so that no cursor can find the row in place and the note
    // missing. If storing fails afterwards, the note costs later cursors only a catalog lookup.
    // Without a path there is nothing to file the note under, and it is left out.
    if (catalog.Database()->ServerDatabase()->GetPath(path) == 0)
        krNoteTriggerTarget(path, aTrigger.TargetTableStr());
    // The catalog hands out the stream, the trigger is written into it, and AddEnd takes it back
    // with the texts for the row. An exception in between, for instance from a name that cannot be
    // stored, skips AddEnd.
    std::unique_ptr<TkrMemoryStream> stream = catalog.AddBegin(ckTrigger, name, aCanOverwrite);
    TkrSqlPSMWriter writer(*stream);
    writer.WriteNode(aTrigger);
    catalog.AddEnd(ckTrigger, name, aTrigger.TargetTableStr(), aTrigger.DescriptionStr(), aTrigger.FSource,
                   std::move(stream), aCanOverwrite);
}

std::vector<std::unique_ptr<TkrSqlCREATETRIGGER>> krLoadTriggersForTable(TkrSqlDatabaseProxy& aDatabase,
                                                                         std::u16string_view aTableName) {
    std::vector<std::unique_ptr<TkrSqlCREATETRIGGER>> triggers;
    const std::u16string_view table = krTrim(aTableName);
    // The prefix is 12 characters long. substr cuts a shorter name to its own length, so that name
    // simply does not match.
    if (table.substr(0, 12) == u"UnnamedTable") return triggers;
    TkrSqlPSMDictionary* catalog = aDatabase.PsmDictionary();
    // A catalog that is absent or disabled means "no triggers" here and not an error, so the table
    // can still be opened and written.
    if (catalog == nullptr || catalog->Mode() == dmDisabled) return triggers;
    (void)TkrSqlBuilderRules::Get();  // every node class a stored tree may hold
    CatalogGuard guard(*catalog);
    // The order of this list becomes the order in the result, and with it the order in which the
    // extender fires the triggers.
    for (const std::u16string& name : catalog->TriggerListByTarget(table)) {
        // One trigger that cannot be read fails the whole load. The error names it, and the caller
        // gets no partial list with which rows could be written past a trigger.
        try {
            std::unique_ptr<TkrMemoryStream> stream = catalog->LoadBegin(ckTrigger, name);
            TkrSqlPSMReader reader(*stream);
            // The tree is read without a parent and without a database; the extender that takes it
            // over sets the database.
            triggers.push_back(reader.ReadNodeAs<TkrSqlCREATETRIGGER>(nullptr));
            catalog->LoadEnd(std::move(stream));
        } catch (const EkrBaseException& e) {
            throw EkrInternalSQLException(u"Error loading trigger " + name + u": " + e.GetErrorString());
        }
    }
    return triggers;
}

namespace {

// Shared by the whole process and filed by catalog path, so a trigger created through one database
// object is noticed by cursors of another object on the same path. Entries are only added.
struct TkrNotedTriggerTargets {
    std::mutex Lock;
    // std::less<> lets find take a string_view without building a string. Paths must match
    // exactly, while table names ignore case.
    std::map<std::u16string, std::set<std::u16string, os::CaseFoldLess>, std::less<>> Targets;
};

TkrNotedTriggerTargets& NotedTriggerTargets() {
    // Created at the first call, which C++ makes safe between threads, so it does not depend on
    // the order in which static objects are initialized.
    static TkrNotedTriggerTargets noted;
    return noted;
}

}  // namespace

void krNoteTriggerTarget(std::u16string_view aCatalogPath, std::u16string_view aTableName) {
    TkrNotedTriggerTargets& noted = NotedTriggerTargets();
    std::lock_guard<std::mutex> guard(noted.Lock);
    // The name is trimmed here and in krTriggerTargetNoted: noting "Orders " makes a later
    // question for "orders" come out true. Noting the same table again changes nothing.
    noted.Targets[std::u16string(aCatalogPath)].emplace(krTrim(aTableName));
}

bool krTriggerTargetNoted(std::u16string_view aCatalogPath, std::u16string_view aTableName) {
    TkrNotedTriggerTargets& noted = NotedTriggerTargets();
    std::lock_guard<std::mutex> guard(noted.Lock);
    const auto found = noted.Targets.find(aCatalogPath);
    // False means only that no trigger was stored for the table in this process; one from an
    // earlier run is found through the catalog instead.
    return found != noted.Targets.end() && found->second.count(krTrim(aTableName)) != 0;
}

void krRegisterTriggerNodeClasses() {
    // May be called repeatedly and from several threads: the classes are registered once, and a
    // caller that arrives meanwhile waits until that is done.
    static std::once_flag once;
    std::call_once(once, [] {
        RegisterSqlNodeClass<TkrSqlCREATETRIGGER>();
        RegisterSqlNodeClass<TkrSqlDROPTRIGGER>();
    });
}

}  // namespace kr
