/*
 * Carries out ALTER TABLE and gives the statement its copy, compare, print and storage operations.
 * Execute checks that DDL may run, builds a Run, which opens the table for exclusive writing, and
 * hands the alteration to one of its methods. Where several restructures follow one another, the
 * table is released and opened again between them, so nothing taken from the old proxy may be used
 * after a Reopen. Engine codes become exceptions through Check, except for a table rename, whose
 * code Execute returns. SaveToStream and LoadFromStream must keep the same field order.
 */
#include "engine/sql/ddl/ddl_alter_table.h"

#include <vector>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/locale_descriptor.h"
#include "engine/foundation/locales.h"
#include "engine/server/sql_engine_classes.h"
#include "engine/sql/ddl/ddl_catalog_references.h"
#include "engine/sql/ddl/ddl_checks.h"
#include "engine/sql/expr/conditions.h"
#include "engine/sql/expr/literals.h"
#include "engine/sql/expr/value_rules.h"
#include "engine/sql/proxy/sql_database_proxy.h"
#include "engine/sql/proxy/sql_field_defs.h"
#include "engine/sql/proxy/sql_field_proxy.h"
#include "engine/sql/proxy/sql_foreign_key.h"
#include "engine/sql/proxy/sql_table_proxy.h"
#include "engine/sql/tree/psm_stream.h"
#include "engine/sql/tree/sql_node_copies.h"
#include "platform/string_list.h"

namespace kr {

namespace {

// Marks the index behind a foreign key. DropConstraint tells a foreign key from other keys by this
// text and reads the referenced table's name from what follows it, so the two must change
// together.
constexpr std::u16string_view kForeignKeyIndex = u"$SQL$FOREIGNKEY$DETAIL$INDEX#";
// Used as it stands, whereas kUniqueIndex goes through UniqueKeyName to get a name for each unique
// key.
constexpr std::u16string_view kPrimaryKeyIndex = u"$SQL$PRIMARYKEY$INDEX#";
constexpr std::u16string_view kUniqueIndex = u"$SQL$UNIQUE$INDEX#";

std::u16string Quoted(std::u16string_view aName) { return u"\"" + std::u16string(aName) + u"\""; }

// Cuts blanks and control characters off both ends: for two blanks, id and a tab, first stops at 2
// and last at 4, which leaves id. A text of nothing else ends with first equal to last and gives
// an empty string.
std::u16string Trimmed(std::u16string_view aText) {
    size_t first = 0, last = aText.size();
    while (first < last && aText[first] <= u' ') ++first;
    while (last > first && aText[last - 1] <= u' ') --last;
    return std::u16string(aText.substr(first, last - first));
}

// For engine calls that answer a code, where 0 is success. Calls that raise their own errors are
// made without it.
void Check(uint32_t aCode) {
    if (aCode != 0) throw EkrSqlException(aCode);
}

// The string-comparison flag word of a set of compare flags (0 without).
uint32_t FlagsOf(const TkrSqlCompareFlags* aFlags) {
    if (aFlags == nullptr) return 0;
    // The descriptor serves only to turn the five switches into the engine's flag word, so the
    // layout of that word is not repeated here.
    TkrLocaleDescriptor locale(nullptr);
    locale.SetIgnoreKanaType(aFlags->FIgnoreKanaType);
    locale.SetIgnoreNonSpace(aFlags->FIgnoreNonSpace);
    locale.SetIgnoreSymbols(aFlags->FIgnoreSymbols);
    locale.SetIgnoreWidth(aFlags->FIgnoreWidth);
    locale.SetUseStringSort(aFlags->FUseStringSort);
    return locale.Flags();
}

// Tells a node that was stored merely to fill its place from one with real options; LoadFromStream
// drops the former.
bool AnyFlag(const TkrSqlCompareFlags& aFlags) {
    return aFlags.FIgnoreKanaType || aFlags.FIgnoreNonSpace || aFlags.FIgnoreSymbols || aFlags.FIgnoreWidth ||
           aFlags.FUseStringSort;
}

}  // namespace

// One execution: the database, the table held alone (reopened after each restructure) and the steps.
class TkrSqlALTERTABLE::Run {
  public:
    // The members are initialized in the order they are declared, so the database and the name are
    // ready when the body opens the table. If the table cannot be opened the constructor throws,
    // and no alteration has begun.
    Run(TkrSqlALTERTABLE& aNode, TkrSqlContext* aContext)
        : Node(aNode),
          Context(aContext),
          Database(aNode.Database()->GetDatabase(aNode.DatabaseNameStr())),
          TableName(aNode.TableNameStr()) {
        Reopen();
    }

    void Reopen() {
        // The old proxy is released first, because it holds the table for exclusive writing and
        // would stand in the way of the new open.
        Table.reset();
        Table = Database.TableByName(&Node, u"", TableName, u"", somWriteExclusive, false, u"");
        // No proxy means that the table could not be opened; the error is placed at the table's
        // name in the text. Past this line Table is never null.
        if (!Table) Node.RaiseUnableToOpenTableAt(TableName, Node.FTableName.Token());
    }

    // For columns named in a constraint: a missing one raises an error worded for that. The
    // reference comes from the current Table, so ask again after a Reopen. DropColumn looks the
    // field up itself, since a missing column may be allowed there.
    TkrSqlFieldProxy& Field(std::u16string_view aColumn) {
        TkrSqlFieldProxy* field = Table->FieldByName(aColumn);
        if (field == nullptr)
            throw EkrInternalSQLException(u"Column %s referenced in table constraint not found in table %s",
                                          {std::u16string(aColumn), TableName});
        return *field;
    }

    // A CHECK constraint that compiles against the table's fields.
    void AddCheck(std::u16string_view aName, std::u16string_view aCondition) {
        // The condition is judged first, so one that does not compile raises its error before the
        // table is touched.
        krCheckConditionIsValid(Table->Cursor()->ac_GetDictionary()->FieldsDescriptor(), aCondition,
                                TableName);
        Table->AddCheckConstraint(aName, aCondition);
    }

    // What refers to a column (checked before it is dropped, renamed or recast).
    void CheckColumnReferences(std::u16string_view aColumn, std::u16string_view aVerb) {
        // Looks in three places and raises at the first find: stored objects, the indexes of this
        // table, then other tables. aVerb is put into the message, so it has to fit after "cannot
        // be", as in dropped, renamed or recast.
        const std::u16string column(aColumn);
        krCheckStoredObjectReferences(Database, TableName, column,
                                      u"The column " + Quoted(TableName + u"." + column), aVerb);
        std::u16string index;
        if (Table->AnyKeyRefersTo(column, index))
            throw EkrInternalSQLException(u"The column " + Quoted(column) + u" cannot be " +
                                          std::u16string(aVerb) + u". It is referred to from the index " +
                                          Quoted(index));
        std::u16string referring;
        if (krAnyTableRefersTo(Database, TableName, column, referring))
            throw EkrInternalSQLException(u"The column " + Quoted(TableName + u"." + column) +
                                          u" cannot be " + std::u16string(aVerb) +
                                          u". It is referred to from the table " + Quoted(referring));
    }

    // A one-column key of an added column, under its constraint name.
    // Answers the name of the index made.
    std::u16string AddColumnKey(const std::u16string& aColumn, bool aPrimary,
                                const std::u16string& aConstraint) {
        // The column, and perhaps another key, has just been added by a restructure; the field
        // number used below must come from the table as it is now.
        Reopen();
        const std::u16string name =
            aPrimary ? std::u16string(kPrimaryKeyIndex) : Table->UniqueKeyName(kUniqueIndex);
        std::vector<TkrIndexFieldDef> key{
            TkrIndexFieldDef(Field(aColumn).Index(), false, false, 0u, 0u, nbTop)};
        // Without a constraint name the index name serves for both. The index name is returned
        // because TakeBackColumn needs it to remove the key.
        Table->AddIndex(name, idNull, aPrimary, key, aConstraint.empty() ? name : aConstraint);
        return name;
    }

    void AddForeignKey(const std::u16string& aName, const std::u16string& aReferenced,
                       TkrSqlReferenceAction aUpdate, TkrSqlReferenceAction aDelete,
                       const std::vector<std::u16string>& aColumns,
                       const std::vector<std::u16string>& aForeign) {
        Reopen();
        TkrSqlForeignKeyConstraint fk;
        fk.FName = aName;
        fk.FUpdateAction = aUpdate;
        fk.FDeleteAction = aDelete;
        fk.FTableName = aReferenced;
        for (const std::u16string& column : aColumns) {
            // The constraint records the column by number and real type; a column that is not in
            // the table raises here, before either table changes.
            TkrSqlFieldProxy& field = Field(column);
            fk.AddColumn(field.Index(), field.GetRealType());
        }
        std::vector<std::u16string> referenced = aForeign;
        // The number of columns is passed only when the statement names no referenced ones: two
        // columns with a bare REFERENCES M pass 2, and with REFERENCES M (a, b) they pass 0 and
        // the names themselves.
        fk.FIndexName = Database.IndexNameFromColumnList(
            aReferenced, TableName, referenced, aForeign.empty() ? int32_t(aColumns.size()) : 0, Table.get(),
            fk, aColumns, Node.FTableName.Location());
        for (const std::u16string& column : aForeign) fk.AddForeignColumnName(column);
        Table->AddForeignKeyConstraint(fk, aReferenced);
    }

    void AddColumn() {
        TkrSqlTableElement& e = *Node.FElementToAdd;
        const std::u16string column = e.FCol->ColumnNameStr();
        TkrSqlFieldDefProxyRec def;
        def.fdName = column;
        def.fdDescription = e.FDescription.Get();
        def.fdType = e.FDataType;
        def.fdUnits = e.GetUnits();
        def.fdDecimals = e.FDecimalPlaces;
        def.fdIncStart = e.FIncStart;
        def.fdIncStep = e.FIncStep;
        def.fdDefaultType = e.FDefaultType;
        def.fdDefaultValue = e.GetActualDefaultValue(Context);
        // A primary key column is made required even when the text does not say so.
        def.fdRequired = e.FRequired || e.FPrimaryKey;
        const uint32_t locale = e.GetLocale();
        const auto codePage = static_cast<uint16_t>(e.GetCodepage());
        // The column's CHECK is judged before the column is added, so that a refused one changes nothing.
        const std::u16string check = e.FCheck ? e.FCheck->ToString() : std::u16string();
        // The condition may mention the new column, which the table does not have yet, so it is
        // compiled against a dictionary of the present fields plus def.
        if (e.FCheck)
            krCheckConditionIsValid(
                krDictionaryOfFields(Table->Cursor()->ac_GetDictionary()->FieldsDescriptor(), def)
                    ->FieldsDescriptor(),
                check, TableName);
        Check(Table->AddField(def, locale, codePage, FlagsOf(e.FCompareFlags.get())));
        // Each part of the column is a restructure of its own: when a later one is refused (a key over
        // duplicate defaults, a CHECK the existing rows fail, a foreign key to a missing table), the parts
        // made so far are taken back, so that a failed ADD COLUMN leaves the table as it was.
        std::vector<std::u16string> keys;
        bool checkAdded = false;
        try {
            // The name is stored only once AddColumnKey has returned. If the key is refused, keys
            // does not list it and TakeBackColumn does not try to remove it.
            if (e.FPrimaryKey) keys.push_back(AddColumnKey(column, true, e.FConstraintNamePrimary.Get()));
            if (e.FUniqueKey) keys.push_back(AddColumnKey(column, false, e.FConstraintNameUnique.Get()));
            if (e.FCheck) {
                Reopen();
                Table->AddCheckConstraint(e.FConstraintNameCheck.Get(), check);
                // Set after the call for the same reason: a CHECK that was refused has nothing to
                // take back.
                checkAdded = true;
            }
            // Last: a foreign key is made whole or not at all, on both tables.
            if (e.FForeignKey) {
                std::vector<std::u16string> foreign;
                if (e.FForeignKeyColumn) foreign.push_back(e.FForeignKeyColumn->ColumnNameStr());
                AddForeignKey(e.FForeignConstraintName.Get(), e.FForeignKeyTable.Get(), e.FUpdateAction,
                              e.FDeleteAction, {column}, foreign);
            }
        } catch (...) {
            // TakeBackColumn cannot throw, so the rethrow that follows always passes on the
            // refusal caught here.
            TakeBackColumn(column, keys, e.FConstraintNameCheck.Get(), checkAdded);
            throw;
        }
    }

    // Undoes the parts of an added column, newest first. The refusal that led here is the error to report,
    // so a failure of the undo itself is not raised over it.
    void TakeBackColumn(const std::u16string& aColumn, const std::vector<std::u16string>& aKeys,
                        const std::u16string& aCheckName, bool aCheckAdded) noexcept {
        try {
            if (aCheckAdded) {
                Reopen();
                Table->DropCheckConstraintByName(aCheckName.empty() ? krSqlDefaultCheckName : aCheckName);
            }
            // Keys go in reverse order and before the column they are built on. If a column with
            // PRIMARY KEY and UNIQUE fails on its CHECK, aCheckAdded is false, the unique key goes
            // first, then the primary key, then the field.
            for (auto key = aKeys.rbegin(); key != aKeys.rend(); ++key) {
                Reopen();
                Table->DeleteIndex(*key);
            }
            Reopen();
            Table->DeleteField(aColumn);
        } catch (...) {
        }
    }

    // Performs a single change per statement: each branch returns. A rename or recast comes first,
    // then the required flag, then the default; with both FChangeName and FChangeType set only the
    // rename is done.
    void AlterColumn() {
        const std::u16string column = Node.FCol->ColumnNameStr();
        if (Node.FChangeName || Node.FChangeType) {
            // aqIgnore skips the search for references, and whatever refers to the column is then
            // left as it is.
            if (Node.AccessQualifier != aqIgnore)
                CheckColumnReferences(column, Node.FChangeName ? u"renamed" : u"recast");
            if (Node.FChangeName) return Check(Table->RenameField(column, Node.NewNameStr()));
            std::unique_ptr<TkrLocaleDescriptor> locale;
            const int32_t lcid = Node.NewLocale();
            const int32_t codePage = Node.NewCodePage();
            // Without a locale, code page or compare flags the pointer stays null, so CastField
            // can tell a recast that says nothing about collation from one that does.
            if (lcid != 0 || codePage != 0 || Node.FCompareFlags) {
                locale = std::make_unique<TkrLocaleDescriptor>(nullptr);
                locale->SetLocale(static_cast<uint32_t>(lcid));
                locale->SetOverrideStorageCodepage(static_cast<uint16_t>(codePage));
                if (Node.FCompareFlags) locale->SetFlags(FlagsOf(Node.FCompareFlags.get()));
            }
            return Check(Table->CastField(column, Node.FDataType, Node.FDecimalPlaces, Node.FSize,
                                          locale.get(), Node.BestFit));
        }
        if (Node.FAddRequired) return Check(Table->AlterRequiredConstraint(column, true));
        if (Node.FDropRequired) return Check(Table->AlterRequiredConstraint(column, false));
        if (Node.FDropDefault) return Check(Table->ClearDefaultValue(column));
        switch (Node.FDefaultType) {
            case dtNull:
                return Check(Table->ClearDefaultValue(column));
            case dtLiteral:
                return Check(Table->SetDefaultValue(column, Node.FDefaultValue->GetValue(Context)));
            default: {
                const TkrSqlDefaultType kind = Node.FDefaultType;
                // Passes one yes or no per special kind, of which the matching one is true: for
                // dtDate the six values are false, true, false, false, false, false.
                return Check(Table->SetDefaultSpecial(column, kind == dtEmpty, kind == dtDate, kind == dtTime,
                                                      kind == dtDateTime, kind == dtNewGuid,
                                                      kind == dtCurrentUser));
            }
        }
    }

    void DropColumn() {
        const std::u16string column = Node.FCol->ColumnNameStr();
        // A missing column is settled before the references are looked at: FCheckExists makes it a
        // silent success, otherwise it is an error. For a column that exists, references stop the
        // drop whatever the access qualifier says.
        if (Table->FieldByName(column) == nullptr) {
            if (Node.FCheckExists) return;
            throw EkrInternalSQLException(u"Column %s.%s not found", {Quoted(TableName), Quoted(column)});
        }
        CheckColumnReferences(column, u"dropped");
        Check(Table->DeleteField(column));
    }

    void AddConstraint() {
        TkrSqlTableConstraint& c = *Node.FConstraintToAdd;
        std::vector<std::u16string> columns;
        for (int32_t i = 0; i < c.ColumnCount(); ++i)
            columns.push_back(Trimmed(c.GetCol(i)->ColumnNameStr()));
        switch (c.Kind()) {
            case ckPrimaryKey:
            case ckUnique: {
                std::vector<TkrIndexFieldDef> key;
                for (const std::u16string& column : columns) {
                    TkrSqlFieldProxy& field = Field(column);
                    // The key sorts the column under the column's own locale and flags, or under 0
                    // for both when it has no locale descriptor.
                    const TkrLocaleDescriptor* locale = field.Descriptor()->LocaleDescriptor();
                    key.emplace_back(field.Index(), false, false, locale != nullptr ? locale->Flags() : 0u,
                                     locale != nullptr ? locale->Locale() : 0u, nbTop);
                }
                const bool primary = c.FPrimaryKey;
                const std::u16string index =
                    primary ? std::u16string(kPrimaryKeyIndex) : Table->UniqueKeyName(kUniqueIndex);
                // Comes before any change, so a key the table already has is refused with the
                // table untouched.
                Table->CheckThatUniqueKeyDoesNotExist(key);
                const std::u16string constraint = c.FName.Get().empty() ? index : c.FName.Get();
                // A unique key ends here: its columns may stay optional, and only a primary key
                // goes on to make them required.
                if (!primary) return Table->AddIndex(index, idNull, false, key, constraint);
                // The columns are made required first: the restructure that makes them so does not take a
                // column an index uses. A key that cannot be built leaves them as they were.
                std::unique_ptr<TkrDataDictionary> before = std::make_unique<TkrDataDictionary>();
                // A full copy, because the dictionary read here belongs to a proxy that the next
                // Reopen releases.
                before->Assign(*Table->Cursor()->ac_GetDictionary());
                Table->EnsureRequired(columns);
                // EnsureRequired restructured the table. key holds field numbers and no pointers
                // into the old proxy, so it can be used as it is after this.
                Reopen();
                try {
                    Table->AddIndex(index, idNull, true, key, constraint);
                } catch (...) {
                    // The undo has a try of its own, so that its failure ends in the inner catch
                    // and the throw below still passes on the error of AddIndex.
                    try {
                        Reopen();
                        Table->RestoreDictionary(*before);
                    } catch (...) {
                        // The key's refusal is the error to report.
                    }
                    throw;
                }
                return;
            }
            case ckCheck:
                return AddCheck(c.FName.Get(), c.FCheck->ToString());
            case ckForeignKey: {
                // Called only for its check: a column that is not in the table raises an error
                // here, before the referenced names are gathered.
                for (const std::u16string& column : columns) Field(column);
                std::vector<std::u16string> foreign;
                for (int32_t i = 0; i < c.ForeignColumnCount(); ++i)
                    foreign.push_back(c.GetForeignCol(i)->ColumnNameStr());
                return AddForeignKey(c.FName.Get(), c.FForeignKeyTable.Get(), c.FUpdateAction,
                                     c.FDeleteAction, columns, foreign);
            }
        }
    }

    // The name is tried as a CHECK constraint, then as an index, then as the constraint name an
    // index carries. A CHECK is finished at the first step; a key loses its index; a foreign key
    // has to be removed from both tables.
    void DropConstraint() {
        const std::u16string name = Node.FConstraintToDrop.Get();
        if (name.empty()) throw EkrInternalSQLException(u"Name of constraint to drop cannot be blank");
        if (Table->DropCheckConstraintByName(name)) return;
        Reopen();
        const std::u16string index =
            Table->IndexExists(name) ? name : Table->IndexNameByProperty(name, Node.FCheckExists);
        // Nothing found ends the statement without a change. FCheckExists has gone into the lookup
        // above, which is where a missing name is judged.
        if (index.empty()) return;
        const size_t foreignKey = index.find(kForeignKeyIndex);
        if (foreignKey == std::u16string::npos) {
            std::u16string referencing;
            // Another table's foreign key may rest on this index; dropping it would leave that key
            // without its target, so it is refused with the table's name.
            if (Table->IndexHasReferences(index, referencing))
                throw EkrInternalSQLException(u"Index " + Quoted(TableName) + u"." + Quoted(index) +
                                              u" cannot be dropped. It is being referenced from table " +
                                              Quoted(referencing));
            return Table->DeleteIndex(index);
        }
        // A foreign key of this table: off this table, then off the table it points to.
        const size_t dollar = index.find(u'$', foreignKey + kForeignKeyIndex.size());
        const std::u16string referenced = dollar == std::u16string::npos ? u"" : index.substr(dollar + 1);
        // The constraint goes before its index, with a Reopen between the two because each step
        // changes the table.
        Table->RemoveConstraint(referenced, u"", index);
        Reopen();
        Table->DeleteIndex(index);
        // A table that refers to itself is already held for exclusive writing, so a second open
        // would clash with the first. The other half of the constraint is removed through Table
        // instead.
        if (os::CaseFoldEquals(referenced, TableName)) {
            Reopen();
            Table->RemoveConstraint(TableName, index, u"");
            return;
        }
        // Opened while Table is still held, so both ends of the key are under exclusive access
        // when the second half is removed.
        std::unique_ptr<TkrSqlTableProxy> master =
            Database.TableByName(&Node, u"", referenced, u"", somWriteExclusive, false, u"");
        if (!master) Node.RaiseUnableToOpenTable(referenced, u"");
        master->RemoveConstraint(TableName, index, u"");
    }

    uint32_t RenameTable() {
        // The rename is done by the server on the whole table, so the exclusive hold taken by the
        // constructor has to go first. Table stays null from here on.
        Table.reset();
        if (Node.AccessQualifier != aqIgnore) {
            const std::u16string subject = u"The table " + Quoted(TableName);
            krCheckStoredObjectReferences(Database, TableName, u"", subject, u"renamed");
            std::u16string referring;
            if (krAnyTableRefersTo(Database, TableName, referring))
                throw EkrInternalSQLException(
                    subject + u" cannot be renamed. It is referred to from the table " + Quoted(referring));
        }
        // The code is returned and not checked here; Execute hands it to its caller as the result
        // of the statement.
        return Database.ServerDatabase()->TableRename(TableName, Node.NewNameStr(), u"");
    }

    TkrSqlALTERTABLE& Node;
    TkrSqlContext* Context;
    TkrSqlDatabaseProxy& Database;
    // A copy taken at the start, so that each Reopen asks for the same table.
    const std::u16string TableName;
    // The exclusive hold itself: null during a Reopen and after RenameTable, and released with the
    // Run, also when an exception ends it.
    std::unique_ptr<TkrSqlTableProxy> Table;
};

TkrSqlALTERTABLE::TkrSqlALTERTABLE(TkrSqlNode* aParent) : TkrSqlALTER(aParent) {}
TkrSqlALTERTABLE::~TkrSqlALTERTABLE() = default;

// Releases the nodes for the column, the default, the new element and the new constraint, and
// blanks the name to drop. The other fields keep their values, so a caller that refills the
// statement has to set them.
void TkrSqlALTERTABLE::Clear() {
    FCol.reset();
    FDefaultValue.reset();
    FElementToAdd.reset();
    FConstraintToAdd.reset();
    FConstraintToDrop = {};
}

// Looks the character set up on first use and keeps the result in FCodepage. A code page that is
// already set wins over the name, and with neither the answer is 0. An unknown name comes back
// negative and raises an error.
int32_t TkrSqlALTERTABLE::NewCodePage() {
    if (FCodepage == 0 && !FCharacterSet.Get().empty()) {
        const int64_t codePage = krCharsetToCodePage(FCharacterSet.Get());
        if (codePage < 0) throw EkrInternalSQLException(u"Invalid character set:%s", {FCharacterSet.Get()});
        FCodepage = static_cast<int32_t>(codePage);
    }
    return FCodepage;
}

// Works like NewCodePage, with the collation name giving the locale number; 0 means that the
// statement asks for no locale.
int32_t TkrSqlALTERTABLE::NewLocale() {
    if (FLocale == 0 && !FCollationName.Get().empty()) {
        const int64_t lcid = krCollationToLocaleId(FCollationName.Get());
        if (lcid < 0) throw EkrInternalSQLException(u"Invalid collation name:%s", {FCollationName.Get()});
        FLocale = static_cast<int32_t>(lcid);
    }
    return FLocale;
}

uint32_t TkrSqlALTERTABLE::Execute(TkrSqlContext* aContext, bool, TkrAbstractCursor*&, int32_t&, int32_t&) {
    // Both checks stand before the Run, whose constructor already takes the table for exclusive
    // writing; a statement that may not run leaves it alone.
    CheckNoProcessingMode(u"ALTER TABLE");
    CheckDDLAllowed();
    Run run(*this, aContext);
    switch (FAlteration) {
        case saAdd:
            run.AddColumn();
            break;
        case saAlter:
            run.AlterColumn();
            break;
        case saDrop:
            run.DropColumn();
            break;
        case saAddConstraint:
            run.AddConstraint();
            break;
        case saDropConstraint:
            run.DropConstraint();
            break;
        case saSetColumnDescription:
            Check(run.Table->SetColumnDescription(FCol->ColumnNameStr(), FColumnDescription.Get()));
            break;
        case saSetTableDescription:
            Check(run.Table->SetDescription(FTableDescription.Get()));
            break;
        case saRenameTable:
            // The one alteration whose result may be a code other than 0; the others raise an
            // exception or end in the 0 below.
            return run.RenameTable();
    }
    return 0;
}

// --- Node operations ----------------------------------------------------------------------------------

void TkrSqlALTERTABLE::Assign(const TkrSqlNode& aSource) {
    CheckAssignable(aSource);
    const auto& s = static_cast<const TkrSqlALTERTABLE&>(aSource);
    // Has to come before Clear, which would destroy the nodes of the source when it is this same
    // statement.
    if (&s == this) return;
    TkrSqlRootNode::Assign(aSource);
    Clear();
    FAlteration = s.FAlteration;
    FCheckExists = s.FCheckExists;
    FDefaultType = s.FDefaultType;
    // Child nodes are copied with this statement as their parent, so the copy shares no node with
    // the source. Names are carried over as text.
    FCol = krSqlCopyOf(s.FCol, this);
    FDefaultValue = krSqlCopyOf(s.FDefaultValue, this);
    FDropDefault = s.FDropDefault;
    FElementToAdd = krSqlCopyOf(s.FElementToAdd, this);
    FTableName.Set(s.TableNameStr());
    FTableDescription.Set(s.FTableDescription.Get());
    FAddRequired = s.FAddRequired;
    FDropRequired = s.FDropRequired;
    FConstraintToAdd = krSqlCopyOf(s.FConstraintToAdd, this);
    FConstraintToDrop.Set(s.FConstraintToDrop.Get());
    FColumnDescription.Set(s.FColumnDescription.Get());
    FConstraintName.Set(s.FConstraintName.Get());
    // A copy carries what it takes to run the same alteration.
    FDatabaseName.Set(s.FDatabaseName.Get());
    AccessQualifier = s.AccessQualifier;
    BestFit = s.BestFit;
    FChangeType = s.FChangeType;
    FChangeName = s.FChangeName;
    FNewName.Set(s.NewNameStr());
    FDataType = s.FDataType;
    FDecimalPlaces = s.FDecimalPlaces;
    FSize = s.FSize;
    FCharacterSet.Set(s.FCharacterSet.Get());
    FCodepage = s.FCodepage;
    FCollationName.Set(s.FCollationName.Get());
    FLocale = s.FLocale;
    FCompareFlags = krSqlCopyOf(s.FCompareFlags, this);
}

// Names of tables and constraints are compared without regard to case, descriptions exactly:
// Orders equals ORDERS, but the descriptions Note and note differ.
bool TkrSqlALTERTABLE::Equals(const TkrSqlNode& aNode) const {
    if (!aNode.Is<TkrSqlALTERTABLE>()) return false;
    const auto& o = static_cast<const TkrSqlALTERTABLE&>(aNode);
    return FAlteration == o.FAlteration && FCheckExists == o.FCheckExists && FDefaultType == o.FDefaultType &&
           krSqlSameNode(FCol, o.FCol) && krSqlSameNode(FDefaultValue, o.FDefaultValue) &&
           FDropDefault == o.FDropDefault && FAddRequired == o.FAddRequired &&
           FDropRequired == o.FDropRequired && krSqlSameNode(FElementToAdd, o.FElementToAdd) &&
           os::CaseFoldEquals(TableNameStr(), o.TableNameStr()) &&
           FTableDescription.Get() == o.FTableDescription.Get() &&
           FColumnDescription.Get() == o.FColumnDescription.Get() &&
           krSqlSameNode(FConstraintToAdd, o.FConstraintToAdd) &&
           os::CaseFoldEquals(FConstraintToDrop.Get(), o.FConstraintToDrop.Get()) &&
           os::CaseFoldEquals(FConstraintName.Get(), o.FConstraintName.Get());
}

// Reads the fields in the order in which SaveToStream writes them. Numbers meant for an enum are
// checked against its range before the cast, so a damaged body ends in an error and not in a value
// no case handles.
void TkrSqlALTERTABLE::LoadFromStream(TkrSqlPSMReader& aStream) {
    Clear();
    const int32_t alteration = aStream.ReadInt();
    if (alteration < saAdd || alteration > saRenameTable)
        throw EkrInternalSQLException(u"Invalid alteration in stored statement");
    FAlteration = static_cast<TkrSqlAlteration>(alteration);
    FCheckExists = aStream.ReadBool();
    FCol = krSqlReadOpt<TkrSqlColumn>(aStream, this);
    const int32_t defaultType = aStream.ReadInt();
    if (defaultType < dtNull || defaultType > dtCurrentUser)
        throw EkrInternalSQLException(u"Invalid default in stored statement");
    FDefaultType = static_cast<TkrSqlDefaultType>(defaultType);
    FDefaultValue = krSqlReadOpt<TkrSqlLiteral>(aStream, this);
    FDropDefault = aStream.ReadBool();
    FAddRequired = aStream.ReadBool();
    FDropRequired = aStream.ReadBool();
    FElementToAdd = krSqlReadOpt<TkrSqlTableElement>(aStream, this);
    FTableName = krSqlStoredName(aStream.ReadLString());
    FDatabaseName = krSqlStoredName(aStream.ReadLString());
    FTableDescription = krSqlStoredName(aStream.ReadWString());
    FColumnDescription = krSqlStoredName(aStream.ReadWString());
    FConstraintToAdd = krSqlReadOpt<TkrSqlTableConstraint>(aStream, this);
    FConstraintToDrop = krSqlStoredName(aStream.ReadLString());
    FConstraintName = krSqlStoredName(aStream.ReadLString());
    // The kinds that need a part refuse a stored statement without it.
    const bool needsColumn =
        FAlteration == saAlter || FAlteration == saDrop || FAlteration == saSetColumnDescription;
    if ((needsColumn && !FCol) || (FAlteration == saAdd && (!FElementToAdd || !FElementToAdd->FCol)) ||
        (FAlteration == saAddConstraint && !FConstraintToAdd))
        throw EkrInternalSQLException(u"Incomplete ALTER TABLE in stored statement");
    // Bodies stored before version 2 end at the next line, so these defaults are set first: such a
    // statement has no access qualifier and neither renames nor recasts.
    AccessQualifier = aqNopref;
    FChangeType = FChangeName = false;
    if (aStream.Version() < 2) return;
    const int32_t qualifier = aStream.ReadInt();
    if (qualifier < aqNopref || qualifier > aqRestrict)
        throw EkrInternalSQLException(u"Invalid access qualifier in stored statement");
    AccessQualifier = static_cast<TkrSqlAccessQualifier>(qualifier);
    FChangeType = aStream.ReadBool();
    FChangeName = aStream.ReadBool();
    FNewName = krSqlStoredName(aStream.ReadLString());
    // The type, size and collation fields are in the stream only for a recast. Reading on without
    // one would take bytes that belong to whatever follows this statement.
    if (!FChangeType) return;
    const int32_t type = aStream.ReadInt();
    if (!krIsValidFieldType(type)) throw EkrInternalSQLException(u"Invalid type in stored statement");
    FDataType = static_cast<TkrFieldType>(type);
    FDecimalPlaces = aStream.ReadInt();
    FSize = aStream.ReadInt();
    FCharacterSet = krSqlStoredName(aStream.ReadLString());
    FCodepage = aStream.ReadInt();
    FCollationName = krSqlStoredName(aStream.ReadLString());
    FLocale = aStream.ReadInt();
    // The node is in the stream for every recast, so it is read without a test for its presence.
    FCompareFlags = aStream.ReadNodeAs<TkrSqlCompareFlags>(this);
    // A recast without collation options stores a node with none set.
    if (!AnyFlag(*FCompareFlags)) FCompareFlags.reset();
}

// The order here is the stored format. A new field needs a place in LoadFromStream as well, behind
// a version test, or bodies that are already stored can no longer be read.
void TkrSqlALTERTABLE::SaveToStream(TkrSqlPSMWriter& aStream) const {
    aStream.WriteInt(FAlteration);
    aStream.WriteBool(FCheckExists);
    aStream.WriteNodeOpt(FCol.get());
    aStream.WriteInt(FDefaultType);
    aStream.WriteNodeOpt(FDefaultValue.get());
    aStream.WriteBool(FDropDefault);
    aStream.WriteBool(FAddRequired);
    aStream.WriteBool(FDropRequired);
    aStream.WriteNodeOpt(FElementToAdd.get());
    aStream.WriteLString(TableNameStr());
    aStream.WriteLString(DatabaseNameStr());
    aStream.WriteWString(FTableDescription.Get());
    aStream.WriteWString(FColumnDescription.Get());
    aStream.WriteNodeOpt(FConstraintToAdd.get());
    aStream.WriteLString(FConstraintToDrop.Get());
    aStream.WriteLString(FConstraintName.Get());
    aStream.WriteInt(AccessQualifier);
    aStream.WriteBool(FChangeType);
    aStream.WriteBool(FChangeName);
    aStream.WriteLString(NewNameStr());
    if (!FChangeType) return;
    // NewCodePage and NewLocale keep what they look up, so they are not const. The stored body
    // gets the numbers along with the names, and an unknown character set or collation raises an
    // error while saving.
    auto& self = const_cast<TkrSqlALTERTABLE&>(*this);
    aStream.WriteInt(FDataType);
    aStream.WriteInt(FDecimalPlaces);
    aStream.WriteInt(FSize);
    aStream.WriteLString(FCharacterSet.Get());
    aStream.WriteInt(self.NewCodePage());
    aStream.WriteLString(FCollationName.Get());
    aStream.WriteInt(self.NewLocale());
    if (FCompareFlags) {
        aStream.WriteNode(*FCompareFlags);
    } else {
        // A node with no flag set fills the place, because the reader expects one for each recast.
        const TkrSqlCompareFlags none(nullptr);
        aStream.WriteNode(none);
    }
}

// Gives a short form of the statement. The constraint forms stop after ADD CONSTRAINT or DROP
// CONSTRAINT, and the alterations without a case of their own print only the table, with the
// database in front when one is named.
std::u16string TkrSqlALTERTABLE::ToString() const {
    std::u16string text = u"ALTER TABLE ";
    const std::u16string database = DatabaseNameStr();
    if (!database.empty()) text += database + u".";
    text += TableNameStr();
    switch (FAlteration) {
        case saAdd:
            return text + u" ADD" + (FElementToAdd ? FElementToAdd->ToString() : u"");
        case saAlter:
            text += u" ALTER " + (FCol ? FCol->ToString() : u"");
            // DROP DEFAULT is tested first, because it has no default value either and would
            // otherwise print as SET DEFAULT NULL.
            if (FDropDefault) return text + u" DROP DEFAULT";
            return text + u" SET DEFAULT " + (FDefaultValue ? FDefaultValue->ToString() : u"NULL");
        case saDrop:
            return text + u" DROP " + (FCol ? FCol->ToString() : u"");
        case saAddConstraint:
            return text + u" ADD CONSTRAINT";
        case saDropConstraint:
            return text + u" DROP CONSTRAINT";
        default:
            return text;
    }
}

// Reports this statement before its parts, then each part that is present, with the same user data
// and the same choice about nested statements.
void TkrSqlALTERTABLE::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    aCallback(*this, aUserData);
    if (FCol) FCol->Traverse(aCallback, aUserData, aIncludeNested);
    if (FDefaultValue) FDefaultValue->Traverse(aCallback, aUserData, aIncludeNested);
    if (FElementToAdd) FElementToAdd->Traverse(aCallback, aUserData, aIncludeNested);
    if (FConstraintToAdd) FConstraintToAdd->Traverse(aCallback, aUserData, aIncludeNested);
}

}  // namespace kr
