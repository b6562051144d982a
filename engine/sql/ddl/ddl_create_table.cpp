/*
 * Carries a CREATE TABLE statement from its parsed parts to a finished table. Column definitions,
 * table constraints and LIKE items collect in separate lists, and Execute turns them into one
 * field list plus key, check and foreign-key lists that refer to fields by position. Those
 * positions hold only once the LIKE fields are in place, so the steps of Execute depend on their
 * order. When a query is attached, Execute hands over to ExecuteCopy instead, which builds the
 * query's result and clones it into the new table. Assign, Equals and the stream methods handle
 * the same state for copying, comparing and storing the statement.
 */
#include "engine/sql/ddl/ddl_create_table.h"

#include <algorithm>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/default_descriptors.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/locale_descriptor.h"
#include "engine/foundation/assertions.h"
#include "engine/foundation/locales.h"
#include "engine/sql/ddl/ddl_checks.h"
#include "engine/sql/expr/conditions.h"
#include "engine/sql/expr/value_rules.h"
#include "engine/sql/parser/token_list.h"
#include "engine/sql/proxy/sql_database_proxy.h"
#include "engine/sql/proxy/sql_field_defs.h"
#include "engine/sql/proxy/sql_field_proxy.h"
#include "engine/sql/proxy/sql_foreign_key.h"
#include "engine/sql/proxy/sql_table_creation.h"
#include "engine/sql/proxy/sql_table_proxy.h"
#include "engine/sql/query/sql_select.h"
#include "engine/sql/tree/psm_stream.h"
#include "engine/sql/tree/sql_columns.h"
#include "engine/sql/tree/sql_context.h"
#include "engine/sql/tree/sql_lock.h"
#include "platform/format.h"
#include "platform/string_list.h"

namespace kr {

namespace {

// Strips every character up to and including the space from both ends, so tabs and line breaks go
// too: a tab, "id" and a space give "id". Text made up of such characters gives an empty string,
// since the first loop then stops at the end. A no-break space (U+00A0) lies above the limit and
// stays.
std::u16string Trimmed(std::u16string_view aText) {
    size_t first = 0, last = aText.size();
    while (first < last && aText[first] <= u' ') ++first;
    while (last > first && aText[last - 1] <= u' ') --last;
    return std::u16string(aText.substr(first, last - first));
}

// A foreign key of the new table onto itself, added once the table exists.
struct TkrSelfReference {
    std::u16string Name;
    TkrSqlReferenceAction UpdateAction, DeleteAction;
    // Names rather than positions; Execute looks the positions up when it adds the key to the
    // finished table.
    std::vector<std::u16string> Columns;
    // Holds the same names as Columns when the constraint gave no referenced columns.
    std::vector<std::u16string> ForeignColumns;
};

// The default of a field copied by a LIKE item, as a column definition would give it.
void CopiedDefault(const TkrSqlFieldProxy& aField, TkrSqlFieldDefArgs& aArgs) {
    // The kind of default is read from the runtime class of the descriptor. When no class below
    // matches, or there is no descriptor, aArgs keeps the default settings it came with.
    const TkrBaseDefaultValueDescriptor* value = aField.Descriptor()->DefaultValue();
    if (const auto* constant = dynamic_cast<const TkrConstDefaultValueDescriptor*>(value)) {
        aArgs.aDefaultType = dtLiteral;
        aArgs.aDefaultValue = constant->AsVariant();
    } else if (dynamic_cast<const TkrEmptyDefaultValueDescriptor*>(value) != nullptr) {
        aArgs.aDefaultType = dtEmpty;
    } else if (dynamic_cast<const TkrAutoGuidDefaultValueDescriptor*>(value) != nullptr) {
        aArgs.aDefaultType = dtNewGuid;
    } else if (dynamic_cast<const TkrCurrentDateTimeDefaultValueDescriptor*>(value) != nullptr) {
        // The keyword has to fit the field's type, so the caller sets aArgs.aType before calling.
        // A date field gets dtDate, a time field dtTime, a timestamp field dtDateTime, and another
        // type falls back to dtNull.
        aArgs.aDefaultType = aArgs.aType == krtDate       ? dtDate
                             : aArgs.aType == krtTime     ? dtTime
                             : aArgs.aType == krtDateTime ? dtDateTime
                                                          : dtNull;
    } else if (dynamic_cast<const TkrCurrentUserDefaultValueDescriptor*>(value) != nullptr) {
        aArgs.aDefaultType = dtCurrentUser;
    }
}

}  // namespace

TkrSqlCREATETABLE::TkrSqlCREATETABLE(TkrSqlNode* aParent) : TkrSqlCREATE(aParent) {}
TkrSqlCREATETABLE::~TkrSqlCREATETABLE() = default;

// Takes ownership and returns a borrowed pointer. The list holds pointers to the elements, so the
// returned one stays valid while the list grows and ends with Clear or the statement itself.
TkrSqlTableElement* TkrSqlCREATETABLE::AddElement(std::unique_ptr<TkrSqlTableElement> aElement) {
    ElementList.push_back(std::move(aElement));
    return ElementList.back().get();
}

// Ownership works as in AddElement: the statement keeps the constraint, the caller gets a pointer
// to fill it in.
TkrSqlTableConstraint* TkrSqlCREATETABLE::AddConstraint(std::unique_ptr<TkrSqlTableConstraint> aConstraint) {
    Constraints.push_back(std::move(aConstraint));
    return Constraints.back().get();
}

TkrSqlCloneName* TkrSqlCREATETABLE::AddCloneName(const TTokenRecord* aSchemaName,
                                                 const TTokenRecord* aTableName) {
    auto item = std::make_unique<TkrSqlCloneName>(this);
    item->FSchemaName.SetToken(aSchemaName);
    item->FTableName.SetToken(aTableName);
    // The item remembers how many column definitions came before it, so items and definitions must
    // be added in the order of the statement text. For (a, LIKE t, b) the item gets index 1,
    // between a and b.
    item->FIndex = ElementCount();
    CloneNames.push_back(std::move(item));
    return CloneNames.back().get();
}

// Counts column definitions alone, without LIKE fields, so the result is an index into ElementList
// and not a field position. For (a, LIKE t, b), where t has two fields, b has index 1 here but
// field position 3 in Execute.
int32_t TkrSqlCREATETABLE::ColumnIndex(std::u16string_view aColumn) const {
    for (int32_t i = 0; i < ElementCount(); ++i)
        if (os::CaseFoldEquals(ElementList[size_t(i)]->FCol->ColumnNameStr(), aColumn)) return i;
    return -1;
}

// Empties the lists and drops the query, its column names and the compare flags. Plain settings
// such as the block size, the sizes and the names keep their values.
void TkrSqlCREATETABLE::Clear() {
    ElementList.clear();
    Constraints.clear();
    CloneNames.clear();
    FSubQuery.reset();
    FSubQueryColumnList.reset();
    // With the query gone, a left-over true would make Bind skip the next one.
    Bound = false;
    FDefaultCompareFlags.reset();
}

// Resolves the character set name on first request and keeps the number, with 0 meaning not
// resolved yet. Once the number is nonzero the name is no longer consulted. An unknown name
// therefore raises its error at the first call that needs the number, which may come from Execute,
// Assign, Equals or SaveToStream.
int32_t TkrSqlCREATETABLE::DefaultCodepage() {
    if (FDefaultCodepage == 0 && !FDefaultCharacterSet.Get().empty()) {
        const int64_t codePage = krCharsetToCodePage(FDefaultCharacterSet.Get());
        if (codePage < 0)
            throw EkrInternalSQLException(u"Invalid character set:%s", {FDefaultCharacterSet.Get()});
        FDefaultCodepage = static_cast<int32_t>(codePage);
    }
    return FDefaultCodepage;
}

// Works like DefaultCodepage, with the collation name as the source and 0 as the unresolved state.
uint32_t TkrSqlCREATETABLE::DefaultLocale() {
    if (FDefaultLocale == 0 && !FDefaultCollationName.Get().empty()) {
        const int64_t lcid = krCollationToLocaleId(FDefaultCollationName.Get());
        if (lcid < 0) {
            // The location can be added to the message only when the name still has its token from
            // the statement text.
            if (FDefaultCollationName.Token() != nullptr)
                throw EkrInternalSQLException(
                    u"Invalid collation name:%s %s",
                    {FDefaultCollationName.Get(), FDefaultCollationName.Location()});
            throw EkrInternalSQLException(u"Invalid collation name:%s", {FDefaultCollationName.Get()});
        }
        FDefaultLocale = static_cast<uint32_t>(lcid);
    }
    return FDefaultLocale;
}

bool TkrSqlCREATETABLE::IsDDLStatement() const {
    const std::u16string name = TableNameStr();
    // So "#t" gives false, while "##t" and "t" give true.
    return !(name.starts_with(u"#") && name.find(u"##") == std::u16string::npos);
}

void TkrSqlCREATETABLE::AddSubQueryColumn(const TTokenRecord* aName) {
    // The list is created with the first name, so a null list means that the statement gave no
    // column names.
    if (!FSubQueryColumnList) FSubQueryColumnList = std::make_unique<TkrSqlNodeList>(this);
    auto item = std::make_unique<TkrSqlInsertItem>(this);
    item->SetColumnName(aName);
    FSubQueryColumnList->Add(std::move(item));
}

void TkrSqlCREATETABLE::Bind(bool aPrebinding, TkrSqlContext* aContext) {
    auto* select = dynamic_cast<TkrSqlSELECT*>(FSubQuery.get());
    // A statement without a SELECT has nothing to bind, and a query already bound is left alone
    // until Unbind or Clear resets the flag.
    if (Bound || select == nullptr) return;
    try {
        select->Bind(aPrebinding, aContext);
        Bound = true;
    } catch (const os::Exception& e) {
        // Binding may have stopped halfway, so the query is returned to its unbound state before
        // the error is either dropped or passed on. Bound is still false at this point, which lets
        // a later Bind try again.
        select->Unbind();
        // Only an ambiguity is final here; anything else is tried again when the result is built.
        if (e.Message().find(u"Ambiguous") != std::u16string::npos) throw;
    }
}

void TkrSqlCREATETABLE::Unbind() {
    if (auto* select = dynamic_cast<TkrSqlSELECT*>(FSubQuery.get())) select->Unbind();
    // Reset even when there is no query, so that the next Bind starts afresh.
    Bound = false;
}

void TkrSqlCREATETABLE::ExecuteCopy(TkrSqlContext* aContext, TkrSqlDatabaseProxy& aDatabase) {
    const std::u16string tableName = TableNameStr();
    // Checked before the query runs, so a name already taken costs no query work. Execute has
    // ruled out a view of that name before calling.
    if (aDatabase.TableExists(tableName, {}))
        throw EkrInternalSQLException(u"Error %s: A table named \"%s\" already exists in the target database",
                                      {TableNameLocation(), tableName});
    auto* select = dynamic_cast<TkrSqlSELECT*>(FSubQuery.get());
    // Bind passes over a query that is not a SELECT without complaint, so this is where such a
    // node is stopped.
    if (select == nullptr) krAssertionFailure(u"ddl_create_table", __LINE__);
    // The statement itself names the target table, so a SELECT with its own INTO target is
    // refused.
    if (!select->FTargetTable.Get().empty())
        throw EkrInternalSQLException(u"\"INTO\" cannot be used in this context");
    // Stays empty when no name list was given; otherwise it holds the new names in the order they
    // were written.
    std::vector<std::u16string> names;
    if (FSubQueryColumnList)
        for (int32_t i = 0; i < FSubQueryColumnList->Count(); ++i)
            names.push_back(static_cast<TkrSqlInsertItem*>(FSubQueryColumnList->GetItem(i))->ColumnNameStr());
    TkrSqlUseGuard use(*select);
    int64_t read = 0;
    std::unique_ptr<TkrSqlTableProxy> result =
        select->BuildResultTable(aContext, read, FEmptySubQuery ? 0 : -1);
    if (aContext != nullptr) aContext->StampNewRow();
    // Moves to the first row before the clone, since building the result may leave the position
    // elsewhere.
    result->First();
    result->CloneTable(DatabaseNameStr(), tableName, !FEmptySubQuery, names, true);
}

// Runs the statement in a fixed order: checks and binding first, then either the copy shape or the
// definition shape. Within the definition shape the columns come first, then the LIKE fields,
// keys, checks and foreign keys, then the table itself and last its references to itself. Both
// shapes return 0 and leave the output parameters untouched.
uint32_t TkrSqlCREATETABLE::Execute(TkrSqlContext* aContext, bool, TkrAbstractCursor*&, int32_t&, int32_t&) {
    CheckNoProcessingMode(u"CREATE TABLE");
    Bind(false, aContext);
    CheckDDLAllowed();
    TkrSqlDatabaseProxy& database = Database()->GetDatabase(DatabaseNameStr());
    const std::u16string tableName = TableNameStr();
    // Stands ahead of the split because it applies to both shapes; ExecuteCopy itself looks only
    // for tables.
    if (database.ViewExists(tableName))
        throw EkrInternalSQLException(
            u"Error %s: A table (view) named \"%s\" already exists in the target database",
            {TableNameLocation(), tableName});

    if (FSubQuery) {
        ExecuteCopy(aContext, database);
        return 0;
    }

    TkrSqlTableCreateOptions options;
    // The clause is given in kilobytes and passed on in bytes, so 8 becomes 8192. A size outside
    // the five listed is refused before any column is looked at.
    switch (FBlockSize) {
        case 4:
        case 8:
        case 16:
        case 32:
        case 64:
            options.aBlockSize = FBlockSize * 1024;
            break;
        default:
            throw EkrInternalSQLException(u"Invalid block size specified for CREATE TABLE");
    }
    // Column definitions and table constraints are counted together, so a PRIMARY KEY on a column
    // plus a PRIMARY KEY constraint makes 2 and is refused. The key code further down relies on
    // there being one at most.
    int32_t primaryKeys = 0;
    for (const auto& element : ElementList) primaryKeys += element->FPrimaryKey;
    for (const auto& constraint : Constraints) primaryKeys += constraint->FPrimaryKey;
    if (primaryKeys > 1)
        throw EkrInternalSQLException(u"Only one primary key definition may exist per table");

    // Columns.
    TkrSqlFieldDefList fields;
    // One field is added per definition, in order, so after this loop field i belongs to
    // definition i. The LIKE items need that match, because their FIndex counts definitions.
    for (const auto& element : ElementList) {
        std::unique_ptr<TkrLocaleDescriptor> locale;
        const uint32_t lcid = element->GetLocale();
        const int32_t codePage = element->GetCodepage();
        // A locale descriptor is made only if the column has a locale, code page or compare flags
        // of its own; otherwise AddField receives null.
        if (lcid != 0 || codePage != 0 || element->FCompareFlags) {
            locale = std::make_unique<TkrLocaleDescriptor>(nullptr);
            locale->SetLocale(lcid);
            locale->SetOverrideStorageCodepage(static_cast<uint16_t>(codePage));
            if (const TkrSqlCompareFlags* flags = element->FCompareFlags.get()) {
                locale->SetIgnoreKanaType(flags->FIgnoreKanaType);
                locale->SetIgnoreNonSpace(flags->FIgnoreNonSpace);
                locale->SetIgnoreSymbols(flags->FIgnoreSymbols);
                locale->SetIgnoreWidth(flags->FIgnoreWidth);
                locale->SetUseStringSort(flags->FUseStringSort);
            }
        }
        // A refusal in here, from the default value or from the field list, is raised again as an
        // SQL error that carries the column's place in the statement, if its token is known.
        try {
            const std::u16string name = element->FCol->ColumnNameStr();
            const std::u16string description = element->FDescription.Get();
            TkrSqlFieldDefArgs args;
            args.aName = name;
            args.aDescription = description;
            args.aType = element->FDataType;
            args.aUnit = element->FSize;
            args.aDec = element->FDecimalPlaces;
            args.aIncStart = element->FIncStart;
            args.aIncStep = element->FIncStep;
            // A primary key column is required even without NOT NULL.
            args.aRequired = element->FRequired || element->FPrimaryKey;
            args.aDefaultType = element->FDefaultType;
            args.aDefaultValue = element->GetActualDefaultValue(aContext);
            fields.AddField(args, locale.get());
        } catch (const os::Exception& e) {
            // The column-definition list refuses with plain exceptions, the rest with engine ones.
            const auto* engineError = dynamic_cast<const EkrBaseException*>(&e);
            const std::u16string message =
                engineError != nullptr ? engineError->GetErrorString() : e.Message();
            const TTokenRecord* token = element->FCol->ColumnName();
            if (token == nullptr) throw EkrInternalSQLException(message);
            throw EkrInternalSQLException(message + TokenRecLocation(token));
        }
    }

    // LIKE items, the last first: the fields of each table, the last first, go in where the item stood,
    // so that they keep their order. One AutoInc and one RecRev field survive over all items.
    std::vector<std::unique_ptr<TkrSqlTableProxy>> likeTables;
    // Shared by all LIKE items, so they must be declared outside the loop. Since the walk runs
    // backwards, the field that keeps its type is the last one in column order: if t1 and t2 each
    // bring an AutoInc field and t2 stands later, t2's stays and t1's becomes krtWord32.
    bool autoIncKept = false, recRevKept = false;
    for (auto item = CloneNames.rbegin(); item != CloneNames.rend(); ++item) {
        const TkrSqlCloneName& like = **item;
        const std::u16string likeName = like.TableNameStr();
        std::unique_ptr<TkrSqlTableProxy> source =
            Database()
                ->GetDatabase(DatabaseNameOf(like.FSchemaName))
                .TableByName(this, u"", likeName, u"", somReadOnly, false, u"");
        if (source == nullptr) RaiseUnableToOpenTable(likeName, u"");
        for (int32_t f = source->FieldCount() - 1; f >= 0; --f) {
            TkrSqlFieldProxy& field = *source->FieldC(f);
            const std::u16string name = field.Name();
            TkrSqlFieldDefArgs args;
            args.aName = name;
            // Set before CopiedDefault is called, which picks the date and time keywords by this
            // type.
            args.aType = field.GetRealType();
            if (args.aType == krtAutoInc || args.aType == krtRecRev) {
                bool& kept = args.aType == krtAutoInc ? autoIncKept : recRevKept;
                if (kept) args.aType = krtWord32;
                kept = true;
            }
            args.aUnit = field.GetSize();
            args.aDec = field.GetDecimals();
            args.aRequired = field.Descriptor()->Required();
            CopiedDefault(field, args);
            std::unique_ptr<TkrLocaleDescriptor> locale;
            if (const TkrLocaleDescriptor* fieldLocale = field.GetLocaleDesc()) {
                locale = std::make_unique<TkrLocaleDescriptor>(nullptr);
                // The field list gets its own copy of the locale, separate from the one that
                // belongs to the source table.
                locale->Assign(*fieldLocale);
            }
            // The index stays the same for the whole table. For (a, LIKE t, b) with t holding x
            // and y, FIndex is 1: the list a, b becomes a, y, b and then a, x, y, b. Taking the
            // last item first keeps the FIndex of the earlier items right, since the insertions so
            // far lie at or behind their place.
            fields.InsertField(like.FIndex, args, std::move(locale));
        }
        // Keeps the source table open until the new table has been created.
        likeTables.push_back(std::move(source));
    }
    // Keys and foreign keys name their columns by position in the column list as built (LIKE fields
    // included), so that a column after a LIKE item keys the right field.
    auto fieldPosition = [&](std::u16string_view aName) {
        for (int32_t f = 0; f < fields.Count(); ++f)
            if (os::CaseFoldEquals(fields.GetField(f).fdName, aName)) return f;
        return int32_t(-1);
    };

    // Keys, with the names of their constraints; each key's columns for the duplicate check.
    std::vector<int32_t> keys;
    std::vector<std::u16string> constraintNames;
    std::vector<std::vector<int32_t>> keyColumns;
    // Compares position lists element by element, so the column order counts: (a, b) twice is
    // refused, while (a, b) and (b, a) are two different keys. A list that passes is remembered
    // for the keys that follow.
    auto checkDuplicate = [&](const std::vector<int32_t>& aColumns) {
        for (const auto& earlier : keyColumns)
            if (earlier == aColumns) {
                std::u16string names;
                for (int32_t column : aColumns) {
                    if (!names.empty()) names += u", ";
                    names += fields.GetField(column).fdName;
                }
                throw EkrInternalSQLException(u"Multiple unique constraints defined for columns %s", {names});
            }
        keyColumns.push_back(aColumns);
    };
    for (int32_t i = 0; i < ElementCount(); ++i) {
        TkrSqlTableElement& element = *ElementList[size_t(i)];
        if (!element.FPrimaryKey && !element.FUniqueKey) continue;
        // The size of constraintNames is taken before the name is appended, which makes it the
        // index of exactly that name. Swapping the two steps would point each key at the following
        // name.
        keys.insert(keys.end(), {2, element.FPrimaryKey ? 1 : 0, int32_t(constraintNames.size())});
        // A column marked both primary and unique yields a single key, the primary one, under the
        // primary constraint's name.
        constraintNames.push_back(element.FPrimaryKey ? element.FConstraintNamePrimary.Get()
                                                      : element.FConstraintNameUnique.Get());
        const int32_t position = fieldPosition(element.FCol->ColumnNameStr());
        keys.insert(keys.end(), {position, 0, -1});
        if (element.FPrimaryKey) element.FRequired = true;
        checkDuplicate({position});
    }
    std::vector<TkrSqlCheckConstraintDef> checks;
    std::unique_ptr<TkrDataDictionary> checkedFields;
    auto addCheck = [&](std::u16string aName, std::u16string aCondition) {
        // The dictionary is built from the field list at the first check condition and then
        // reused. By that time the LIKE fields are in the list, so a condition can refer to them
        // as well.
        if (!checkedFields) checkedFields = krDictionaryOfFields(fields);
        krCheckConditionIsValid(checkedFields->FieldsDescriptor(), aCondition, TableNameStr());
        checks.push_back({std::move(aName), std::move(aCondition)});
    };
    for (const auto& element : ElementList)
        if (element->FCheck) addCheck(element->FConstraintNameCheck.Get(), element->FCheck->ToString());
    // First of two passes over the constraints: this one handles primary and unique keys, the
    // later one checks and foreign keys.
    for (const auto& constraint : Constraints) {
        if (!constraint->FPrimaryKey && !constraint->FUnique) continue;
        keys.insert(keys.end(), {2, constraint->FPrimaryKey ? 1 : 0, int32_t(constraintNames.size())});
        constraintNames.push_back(constraint->FName.Get());
        std::vector<int32_t> columns;
        std::vector<std::u16string> seen;
        for (int32_t c = 0; c < constraint->ColumnCount(); ++c) {
            // Trimming comes before the comparison and the lookup, so names that differ only in
            // surrounding blanks count as the same column.
            const std::u16string name = Trimmed(constraint->GetCol(c)->ColumnNameStr());
            for (const auto& earlier : seen)
                if (os::CaseFoldEquals(earlier, name))
                    throw EkrInternalSQLException(
                        u"Compound constraints may refer to the same column only once");
            seen.push_back(name);
            const int32_t position = fieldPosition(name);
            // Unlike a key on a column definition, a constraint can name a column that does not
            // exist, so the position is tested before it enters the key list.
            if (position < 0) throw EkrInternalSQLException(u"Unknown constraint column:\"%s\"", {name});
            keys.insert(keys.end(), {position, 0});
            if (constraint->FPrimaryKey) {
                // The field list was built before this point, so the required mark is set in both
                // places. A column that came from a LIKE item has no definition, and for it only
                // the field list is updated.
                if (const int32_t element = ColumnIndex(name); element >= 0)
                    ElementList[size_t(element)]->FRequired = true;
                fields.SetRequired(name);
            }
            columns.push_back(position);
        }
        // Closes the key's column pairs; without it the next key's numbers would run on as further
        // columns.
        keys.push_back(-1);
        checkDuplicate(columns);
    }

    // Foreign keys; the ones onto the new table itself wait until it exists.
    std::vector<std::unique_ptr<TkrSqlForeignKeyConstraint>> foreignKeys;
    std::vector<TkrSelfReference> selfReferences;
    const std::u16string location = TableNameLocation();
    // Shared by foreign keys on single columns and those from table constraints. A reference to
    // another table becomes a finished constraint for CreateTable, while a reference to the new
    // table, compared without regard to case, is set aside.
    auto addForeignKey = [&](std::u16string aName, std::u16string aTable, TkrSqlReferenceAction aUpdate,
                             TkrSqlReferenceAction aDelete, const std::vector<std::u16string>& aColumns,
                             const std::vector<std::u16string>& aForeignColumns) {
        if (os::CaseFoldEquals(aTable, tableName)) {
            selfReferences.push_back({std::move(aName), aUpdate, aDelete, aColumns,
                                      aForeignColumns.empty() ? aColumns : aForeignColumns});
            return;
        }
        auto fk = std::make_unique<TkrSqlForeignKeyConstraint>();
        fk->FName = std::move(aName);
        fk->FUpdateAction = aUpdate;
        fk->FDeleteAction = aDelete;
        fk->FTableName = aTable;
        for (const auto& column : aColumns) {
            if (ColumnIndex(column) < 0) krAssertionFailure(u"krsqlDataDef", __LINE__);
            // The check above uses the definition index, but the key needs the position in the
            // built list, which differs as soon as a LIKE item stands before the column.
            const int32_t position = fieldPosition(column);
            fk->AddColumn(position, fields.GetField(position).fdType);
        }
        std::vector<std::u16string> referenced = aForeignColumns;
        // The columns are added before this call because the constraint is handed over with it.
        // When the statement names no referenced columns, the number of local columns is passed in
        // their place: a two-column key gives 2, and a key with named columns gives 0.
        fk->FIndexName = database.IndexNameFromColumnList(
            aTable, tableName, referenced, aForeignColumns.empty() ? int32_t(aColumns.size()) : 0, nullptr,
            *fk, aColumns, location);
        for (const auto& column : aForeignColumns) fk->AddForeignColumnName(column);
        foreignKeys.push_back(std::move(fk));
    };
    for (const auto& element : ElementList) {
        if (!element->FForeignKey) continue;
        std::vector<std::u16string> foreign;
        // The list stays empty when the column's REFERENCES clause names no column, and
        // addForeignKey treats that as its own case.
        if (element->FForeignKeyColumn) foreign.push_back(element->FForeignKeyColumn->ColumnNameStr());
        addForeignKey(element->FForeignConstraintName.Get(), element->FForeignKeyTable.Get(),
                      element->FUpdateAction, element->FDeleteAction, {element->FCol->ColumnNameStr()},
                      foreign);
    }
    // Second pass: what is neither primary nor unique is a check or a foreign key.
    for (const auto& constraint : Constraints) {
        if (constraint->FPrimaryKey || constraint->FUnique) continue;
        if (constraint->FCheck) {
            addCheck(constraint->FName.Get(), constraint->FCheck->ToString());
            continue;
        }
        std::vector<std::u16string> columns, foreign;
        for (int32_t c = 0; c < constraint->ColumnCount(); ++c)
            columns.push_back(constraint->GetCol(c)->ColumnNameStr());
        for (int32_t c = 0; c < constraint->ForeignColumnCount(); ++c)
            foreign.push_back(constraint->GetForeignCol(c)->ColumnNameStr());
        addForeignKey(constraint->FName.Get(), constraint->FForeignKeyTable.Get(), constraint->FUpdateAction,
                      constraint->FDeleteAction, columns, foreign);
    }

    options.aInitialSize = FInitialSize;
    options.aGrowSize = FGrowSize;
    options.aDescription = FTableDescription.Get();
    options.aStorageEngine = FStorageEngine.Get();
    options.aEncryptionEngine = FEncryptionEngine.Get();
    options.aTableKey = FEncryptionKey.Get();
    // The names of the collation and character set are resolved here at the latest, so an unknown
    // one stops the statement before the table is created.
    options.aDefaultLocale = DefaultLocale();
    options.aDefaultCodepage = static_cast<uint16_t>(DefaultCodepage());
    if (const TkrSqlCompareFlags* flags = FDefaultCompareFlags.get()) {
        options.AIgnoreSymbols = flags->FIgnoreSymbols;
        options.AIgnoreNonSpace = flags->FIgnoreNonSpace;
        options.AIgnoreWidth = flags->FIgnoreWidth;
        options.aIgnoreKanaType = flags->FIgnoreKanaType;
        options.AUseStringSort = flags->FUseStringSort;
    }
    // Holds borrowed pointers for the call; foreignKeys remains the owner and has to outlive it.
    std::vector<const TkrSqlForeignKeyConstraint*> foreignKeyList;
    for (const auto& fk : foreignKeys) foreignKeyList.push_back(fk.get());
    database.CreateTable(this, tableName, fields, keys, options, foreignKeyList, checks, constraintNames);
    // The LIKE sources were needed up to the creation and are released before the new table is
    // opened below.
    likeTables.clear();

    // The new table refers to itself: its keys are added now that it exists.
    for (const TkrSelfReference& self : selfReferences) {
        // Opened for exclusive writing with the same encryption key the table was just created
        // with. The proxy belongs to one round of the loop, so it is released before the next
        // reference opens the table again.
        std::unique_ptr<TkrSqlTableProxy> table =
            database.TableByName(this, u"", tableName, u"", somWriteExclusive, true, FEncryptionKey.Get());
        TkrSqlForeignKeyConstraint fk;
        fk.FName = self.Name;
        fk.FUpdateAction = self.UpdateAction;
        fk.FDeleteAction = self.DeleteAction;
        fk.FTableName = tableName;
        for (const auto& column : self.Columns) {
            if (ColumnIndex(column) < 0) krAssertionFailure(u"krsqlDataDef", __LINE__);
            // The field list still describes the table as created, so the positions found here
            // match its columns.
            const int32_t position = fieldPosition(column);
            fk.AddColumn(position, fields.GetField(position).fdType);
        }
        std::vector<std::u16string> referenced = self.ForeignColumns;
        // Does the same as in addForeignKey, except that the new table is both sides of the
        // reference and its open proxy is passed along.
        fk.FIndexName = database.IndexNameFromColumnList(tableName, tableName, referenced, 0, table.get(), fk,
                                                         self.Columns, location);
        for (const auto& column : self.ForeignColumns) fk.AddForeignColumnName(column);
        table->AddForeignKeyConstraint(fk, tableName);
    }
    return 0;
}

// --- Node operations ----------------------------------------------------------------------------------

void TkrSqlCREATETABLE::Assign(const TkrSqlNode& aSource) {
    CheckAssignable(aSource);
    // The source is logically unchanged, but DefaultCodepage and DefaultLocale store their result
    // in the node and so cannot be called on a const one.
    auto& source = const_cast<TkrSqlCREATETABLE&>(static_cast<const TkrSqlCREATETABLE&>(aSource));
    // Has to come before Clear, which would otherwise empty the very lists that are about to be
    // copied.
    if (&source == this) return;
    TkrSqlRootNode::Assign(aSource);
    Clear();
    FTableName.Set(source.TableNameStr());
    FBlockSize = source.FBlockSize;
    FDefaultCharacterSet.Set(source.FDefaultCharacterSet.Get());
    // The name and its resolved number are copied together, so the copy does not have to resolve a
    // nonzero one again.
    FDefaultCodepage = source.DefaultCodepage();
    FDefaultCollationName.Set(source.FDefaultCollationName.Get());
    FDefaultLocale = source.DefaultLocale();
    if (source.FDefaultCompareFlags) {
        auto copy = source.FDefaultCompareFlags->Clone(this);
        FDefaultCompareFlags.reset(static_cast<TkrSqlCompareFlags*>(copy.release()));
    }
    FStorageEngine.Set(source.FStorageEngine.Get());
    FEncryptionEngine.Set(source.FEncryptionEngine.Get());
    FEncryptionKey.Set(source.FEncryptionKey.Get());
    FGrowSize = source.FGrowSize;
    FInitialSize = source.FInitialSize;
    FTableDescription.Set(source.FTableDescription.Get());
    // Clones are made with this statement as their parent, so the copy shares no nodes with the
    // source.
    if (source.FSubQuery) FSubQuery = source.FSubQuery->Clone(this);
    for (const auto& element : source.ElementList) {
        auto copy = element->Clone(this);
        // Clone returns the base node type, so ownership is released and taken up again at once
        // under the element's own type.
        ElementList.emplace_back(static_cast<TkrSqlTableElement*>(copy.release()));
    }
    for (const auto& constraint : source.Constraints) {
        auto copy = constraint->Clone(this);
        Constraints.emplace_back(static_cast<TkrSqlTableConstraint*>(copy.release()));
    }
}

bool TkrSqlCREATETABLE::Equals(const TkrSqlNode& aNode) const {
    if (!aNode.Is<TkrSqlCREATETABLE>()) return false;
    // The casts are there for the lazily resolved defaults: comparing may fill them in on both
    // sides, and raises an error if a name cannot be resolved.
    auto& self = const_cast<TkrSqlCREATETABLE&>(*this);
    auto& o = const_cast<TkrSqlCREATETABLE&>(static_cast<const TkrSqlCREATETABLE&>(aNode));
    // The sizes are compared first, which also keeps the index within the second list. Items are
    // compared in order, so the same columns in another order make the statements unequal.
    auto sameList = [](const auto& aA, const auto& aB) {
        if (aA.size() != aB.size()) return false;
        for (size_t i = 0; i < aA.size(); ++i)
            if (!aA[i]->Equals(*aB[i])) return false;
        return true;
    };
    return TableNameStr() == o.TableNameStr() && FBlockSize == o.FBlockSize &&
           FDefaultCharacterSet.Get() == o.FDefaultCharacterSet.Get() &&
           self.DefaultCodepage() == o.DefaultCodepage() &&
           FDefaultCollationName.Get() == o.FDefaultCollationName.Get() &&
           self.DefaultLocale() == o.DefaultLocale() &&
           NodesIdentical(FDefaultCompareFlags.get(), o.FDefaultCompareFlags.get()) &&
           FEncryptionEngine.Get() == o.FEncryptionEngine.Get() &&
           FEncryptionKey.Get() == o.FEncryptionKey.Get() && FStorageEngine.Get() == o.FStorageEngine.Get() &&
           FEmptySubQuery == o.FEmptySubQuery && FGrowSize == o.FGrowSize && FInitialSize == o.FInitialSize &&
           NodesIdentical(FSubQuery.get(), o.FSubQuery.get()) &&
           NodesIdentical(FSubQueryColumnList.get(), o.FSubQueryColumnList.get()) &&
           FTableDescription.Get() == o.FTableDescription.Get() && sameList(ElementList, o.ElementList) &&
           sameList(Constraints, o.Constraints) && sameList(CloneNames, o.CloneNames);
}

// Reads the values in exactly the order and form in which SaveToStream writes them; a change to
// one has to be made in the other too. Clear comes first because the lists below are appended to.
void TkrSqlCREATETABLE::LoadFromStream(TkrSqlPSMReader& aStream) {
    Clear();
    FTableName = krSqlStoredName(aStream.ReadLString());
    FBlockSize = aStream.ReadInt();
    FGrowSize = aStream.ReadInt();
    FInitialSize = aStream.ReadInt();
    FTableDescription = krSqlStoredName(aStream.ReadWString());
    FStorageEngine = krSqlStoredName(aStream.ReadLString());
    FEncryptionEngine = krSqlStoredName(aStream.ReadLString());
    FEncryptionKey = krSqlStoredName(aStream.ReadLString());
    FDefaultCharacterSet = krSqlStoredName(aStream.ReadLString());
    // Arrives already resolved, so the character set name read just before is looked up again only
    // if the number is 0.
    FDefaultCodepage = aStream.ReadInt();
    FDefaultCollationName = krSqlStoredName(aStream.ReadLString());
    FDefaultLocale = static_cast<uint32_t>(aStream.ReadInt());
    FSubQuery = aStream.ReadNodeOpt(this);
    if (std::unique_ptr<TkrSqlNode> names = aStream.ReadNodeOpt(this)) {
        // The cast below is valid only for a node list, so any other node type is stopped here.
        if (!names->Is<TkrSqlNodeList>()) krAssertionFailure(u"ddl_create_table", __LINE__);
        FSubQueryColumnList.reset(static_cast<TkrSqlNodeList*>(names.release()));
    }
    FEmptySubQuery = aStream.ReadBool();
    // The count is read once in the loop header, followed by that many nodes; the two lists after
    // it are stored the same way.
    for (int32_t i = 0, n = aStream.ReadCount(); i < n; ++i)
        ElementList.push_back(aStream.ReadNodeAs<TkrSqlTableElement>(this));
    for (int32_t i = 0, n = aStream.ReadCount(); i < n; ++i)
        Constraints.push_back(aStream.ReadNodeAs<TkrSqlTableConstraint>(this));
    for (int32_t i = 0, n = aStream.ReadCount(); i < n; ++i)
        CloneNames.push_back(aStream.ReadNodeAs<TkrSqlCloneName>(this));
}

// Writes a sequence without field markers, so LoadFromStream can tell the values apart by their
// order alone.
void TkrSqlCREATETABLE::SaveToStream(TkrSqlPSMWriter& aStream) const {
    auto& self = const_cast<TkrSqlCREATETABLE&>(*this);
    aStream.WriteLString(TableNameStr());
    aStream.WriteInt(FBlockSize);
    aStream.WriteInt(FGrowSize);
    aStream.WriteInt(FInitialSize);
    aStream.WriteWString(FTableDescription.Get());
    aStream.WriteLString(FStorageEngine.Get());
    aStream.WriteLString(FEncryptionEngine.Get());
    aStream.WriteLString(FEncryptionKey.Get());
    aStream.WriteLString(FDefaultCharacterSet.Get());
    // Stores the resolved number and not the cached field, which may still be 0. This is what the
    // const_cast above is for, and an unknown character set raises its error here.
    aStream.WriteInt(self.DefaultCodepage());
    aStream.WriteLString(FDefaultCollationName.Get());
    aStream.WriteInt(static_cast<int32_t>(self.DefaultLocale()));
    aStream.WriteNodeOpt(FSubQuery.get());
    aStream.WriteNodeOpt(FSubQueryColumnList.get());
    aStream.WriteBool(FEmptySubQuery);
    // Each list is preceded by its length, because the reader has no other sign of where it ends.
    aStream.WriteInt(ElementCount());
    for (const auto& element : ElementList) aStream.WriteNode(*element);
    aStream.WriteInt(ConstraintCount());
    for (const auto& constraint : Constraints) aStream.WriteNode(*constraint);
    aStream.WriteInt(static_cast<int32_t>(CloneNames.size()));
    for (const auto& item : CloneNames) aStream.WriteNode(*item);
}

std::u16string TkrSqlCREATETABLE::ToString() const {
    std::u16string text = u"CREATE TABLE " + TableNameStr() + u" ";
    // The clause appears only when the size differs from the default of 4; with 8 the text
    // contains "BLOCKSIZE: 8 K".
    if (FBlockSize != 4) text += u"BLOCKSIZE: " + os::IntToStr(FBlockSize) + u" K ";
    if (!ElementList.empty()) {
        text += u"(";
        for (size_t i = 0; i < ElementList.size(); ++i) {
            if (i > 0) text += u", ";
            text += ElementList[i]->ToString();
        }
        text += u") ";
    }
    for (const auto& constraint : Constraints) text += constraint->ToString();
    return text;
}

// The callback sees the statement before its query, and the query's own Traverse passes
// aIncludeNested further down.
void TkrSqlCREATETABLE::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    aCallback(*this, aUserData);
    if (FSubQuery) FSubQuery->Traverse(aCallback, aUserData, aIncludeNested);
}

}  // namespace kr
