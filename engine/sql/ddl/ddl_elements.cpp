/*
 * Copies, compares, streams and prints the nodes that table and index definitions are made of: a
 * column definition, a table-level constraint and one element of an index. Each node owns its
 * child nodes and passes itself as their parent when it copies or reads them. The streams carry no
 * field names, so LoadFromStream has to read in exactly the order SaveToStream writes. Numbers
 * that become enumerators are checked for range on loading. A collation or character set given by
 * name is turned into its number on first demand, and the number is then kept in the node.
 */
#include "engine/sql/ddl/ddl_elements.h"

#include "engine/foundation/locales.h"
#include "engine/sql/ddl/ddl_nodes.h"
#include "engine/sql/expr/conditions.h"
#include "engine/sql/expr/literals.h"
#include "engine/sql/expr/value_rules.h"
#include "engine/sql/tree/psm_stream.h"
#include "engine/sql/tree/sql_node_copies.h"
#include "platform/format.h"

namespace kr {

namespace {

// The value comes from a stored stream, so it is checked before the cast. The check relies on
// raCascade and raSetDefault being the lowest and highest of the actions; a new action outside
// them would be refused here.
TkrSqlReferenceAction ReadAction(TkrSqlPSMReader& aStream) {
    const int32_t value = aStream.ReadInt();
    if (value < raCascade || value > raSetDefault)
        throw EkrInternalSQLException(u"Invalid referential action in stored statement");
    return static_cast<TkrSqlReferenceAction>(value);
}

const char16_t* ActionText(TkrSqlReferenceAction aAction) {
    switch (aAction) {
        case raCascade:
            return u"CASCADE";
        case raRestrict:
            return u"RESTRICT";
        case raSetNull:
            return u"SET NULL";
        case raSetDefault:
            return u"SET DEFAULT";
    }
    // Reached for a value that is none of the enumerators; the caller then prints nothing after ON
    // UPDATE or ON DELETE.
    return u"";
}

}  // namespace

// --- Column definition --------------------------------------------------------------------------------

TkrSqlTableElement::TkrSqlTableElement(TkrSqlNode* aParent) : TkrSqlNode(aParent) {}
TkrSqlTableElement::~TkrSqlTableElement() = default;

// Resolves the collation name on the first call and keeps the number, with 0 standing for "not
// resolved". Once FLocale is nonzero the name isn't looked at again, so code that changes the name
// must also set FLocale back to 0. Without a name the result is FLocale as it stands.
uint32_t TkrSqlTableElement::GetLocale() {
    if (FLocale == 0 && !FCollationName.Get().empty()) {
        // The 64-bit result leaves room for a negative "unknown" beside the full range of an
        // unsigned 32-bit id, so the test must come before the cast.
        const int64_t lcid = krCollationToLocaleId(FCollationName.Get());
        if (lcid < 0) throw EkrInternalSQLException(u"Invalid collation name:%s", {FCollationName.Get()});
        FLocale = static_cast<uint32_t>(lcid);
    }
    return FLocale;
}

// Works as GetLocale does, for the character set: 0 means not resolved, and a nonzero code page is
// returned without another look at the name. An unknown name raises and leaves FCodepage at 0, so
// the next call tries again.
int32_t TkrSqlTableElement::GetCodepage() {
    if (FCodepage == 0 && !FCharacterSet.Get().empty()) {
        const int64_t codePage = krCharsetToCodePage(FCharacterSet.Get());
        if (codePage < 0) throw EkrInternalSQLException(u"Invalid character set:%s", {FCharacterSet.Get()});
        FCodepage = static_cast<int32_t>(codePage);
    }
    return FCodepage;
}

// A column without a default expression yields Null, the same value that ToString prints for it.
// Otherwise the expression is evaluated anew on each call, in the context given.
os::Variant TkrSqlTableElement::GetActualDefaultValue(TkrSqlContext* aContext) {
    return FDefaultValue ? FDefaultValue->GetValue(aContext) : os::Variant::Null();
}

void TkrSqlTableElement::Assign(const TkrSqlNode& aSource) {
    CheckAssignable(aSource);
    // The const has to be cast away because GetLocale and GetCodepage store what they resolve,
    // here in the source node.
    auto& source = const_cast<TkrSqlTableElement&>(static_cast<const TkrSqlTableElement&>(aSource));
    if (&source == this) return;
    // Child nodes are copied and not shared, with this element as their parent, so that a later
    // change to the copy can't reach the source.
    FCheck = krSqlCopyOf(source.FCheck, this);
    FCol = krSqlCopyOf(source.FCol, this);
    FCompareFlags = krSqlCopyOf(source.FCompareFlags, this);
    FDataType = source.FDataType;
    FSize = source.FSize;
    FDecimalPlaces = source.FDecimalPlaces;
    FDefaultType = source.FDefaultType;
    FRequired = source.FRequired;
    // Takes the resolved number along with the name, so the copy needs no lookup of its own. The
    // source keeps the number too, which leaves both with the same value. An unknown collation
    // name raises here, which means that copying can fail.
    FLocale = source.GetLocale();
    FCollationName.Set(source.FCollationName.Get());
    FCodepage = source.GetCodepage();
    FCharacterSet.Set(source.FCharacterSet.Get());
    FForeignKey = source.FForeignKey;
    FForeignKeyTable.Set(source.FForeignKeyTable.Get());
    FForeignKeyColumn = krSqlCopyOf(source.FForeignKeyColumn, this);
    FPrimaryKey = source.FPrimaryKey;
    FUniqueKey = source.FUniqueKey;
    FDefaultValue = krSqlCopyOf(source.FDefaultValue, this);
    FDescription.Set(source.FDescription.Get());
    FUpdateAction = source.FUpdateAction;
    FDeleteAction = source.FDeleteAction;
    FConstraintNamePrimary.Set(source.FConstraintNamePrimary.Get());
    FConstraintNameUnique.Set(source.FConstraintNameUnique.Get());
    FConstraintNameCheck.Set(source.FConstraintNameCheck.Get());
    FForeignConstraintName.Set(source.FForeignConstraintName.Get());
    FIncStart = source.FIncStart;
    FIncStep = source.FIncStep;
}

// Child nodes are compared as trees and the rest by value. Names and the description are compared
// exactly, so "t" and "T" count as different foreign tables here.
bool TkrSqlTableElement::Equals(const TkrSqlNode& aNode) const {
    if (!aNode.Is<TkrSqlTableElement>()) return false;
    const auto& o = static_cast<const TkrSqlTableElement&>(aNode);
    return krSqlSameNode(FCheck, o.FCheck) && krSqlSameNode(FCompareFlags, o.FCompareFlags) &&
           krSqlSameNode(FCol, o.FCol) && krSqlSameNode(FDefaultValue, o.FDefaultValue) &&
           FDataType == o.FDataType && FSize == o.FSize && FRequired == o.FRequired &&
           FPrimaryKey == o.FPrimaryKey && FUniqueKey == o.FUniqueKey &&
           FDescription.Get() == o.FDescription.Get() && FForeignKey == o.FForeignKey &&
           FForeignKeyTable.Get() == o.FForeignKeyTable.Get() &&
           krSqlSameNode(FForeignKeyColumn, o.FForeignKeyColumn) &&
           FConstraintNamePrimary.Get() == o.FConstraintNamePrimary.Get() &&
           FConstraintNameUnique.Get() == o.FConstraintNameUnique.Get() &&
           FConstraintNameCheck.Get() == o.FConstraintNameCheck.Get() &&
           FForeignConstraintName.Get() == o.FForeignConstraintName.Get() && Locale() == o.Locale() &&
           FCollationName.Get() == o.FCollationName.Get() && Codepage() == o.Codepage() &&
           FCharacterSet.Get() == o.FCharacterSet.Get() && FUpdateAction == o.FUpdateAction &&
           FDeleteAction == o.FDeleteAction && FIncStart == o.FIncStart && FIncStep == o.FIncStep;
}

// Mirrors SaveToStream field by field. A field added to one must be added to the other at the same
// place, or everything after it is misread.
void TkrSqlTableElement::LoadFromStream(TkrSqlPSMReader& aStream) {
    FCol = aStream.ReadNodeAs<TkrSqlColumn>(this);
    FCheck = krSqlReadOpt<TkrSqlCondExp>(aStream, this);
    FCompareFlags = krSqlReadOpt<TkrSqlCompareFlags>(aStream, this);
    const int32_t type = aStream.ReadInt();
    // krtFmtBCD is taken as the highest field type; a type added after it would be refused until
    // this bound moves.
    if (type < 0 || type > krtFmtBCD)
        throw EkrInternalSQLException(u"Invalid field type in stored statement");
    FDataType = static_cast<TkrFieldType>(type);
    FSize = aStream.ReadInt();
    FDecimalPlaces = aStream.ReadInt();
    const int32_t defaultType = aStream.ReadInt();
    if (defaultType < dtNull || defaultType > dtCurrentUser)
        throw EkrInternalSQLException(u"Invalid default kind in stored statement");
    FDefaultType = static_cast<TkrSqlDefaultType>(defaultType);
    // A literal follows in the stream for dtLiteral alone. The reset comes first so that a node
    // loaded a second time doesn't keep its old default under another kind.
    FDefaultValue.reset();
    if (FDefaultType == dtLiteral) FDefaultValue = aStream.ReadNodeAs<TkrSqlLiteral>(this);
    // The description is stored with the wide-string call, unlike the names around it, and must be
    // read back the same way.
    FDescription = krSqlStoredName(aStream.ReadWString());
    FRequired = aStream.ReadBool();
    // The unsigned id travels as a signed integer. An id above 2147483647 is written as a negative
    // number, and this cast gives the same id back.
    FLocale = static_cast<uint32_t>(aStream.ReadInt());
    FCollationName = krSqlStoredName(aStream.ReadLString());
    FCodepage = aStream.ReadInt();
    FCharacterSet = krSqlStoredName(aStream.ReadLString());
    FPrimaryKey = aStream.ReadBool();
    FUniqueKey = aStream.ReadBool();
    FForeignKey = aStream.ReadBool();
    FForeignKeyTable = krSqlStoredName(aStream.ReadLString());
    FForeignKeyColumn = krSqlReadOpt<TkrSqlColumn>(aStream, this);
    // Update comes before delete here, while a table constraint stores the two the other way
    // round. Both are plain integers of the same range, so swapping them would raise no error and
    // silently exchange the actions.
    FUpdateAction = ReadAction(aStream);
    FDeleteAction = ReadAction(aStream);
    FConstraintNamePrimary = krSqlStoredName(aStream.ReadLString());
    FConstraintNameUnique = krSqlStoredName(aStream.ReadLString());
    FConstraintNameCheck = krSqlStoredName(aStream.ReadLString());
    FForeignConstraintName = krSqlStoredName(aStream.ReadLString());
    // Start and step are present for auto-increment columns alone. FDataType has been read by now,
    // which is what lets the reader decide.
    if (FDataType == krtAutoInc) {
        FIncStart = aStream.ReadInt();
        FIncStep = aStream.ReadInt();
    }
}

void TkrSqlTableElement::SaveToStream(TkrSqlPSMWriter& aStream) const {
    // The column node is required: FCol is dereferenced without a test, and the loader reads it as
    // a node that must be there. The check and the compare flags are optional and may be null.
    aStream.WriteNode(*FCol);
    aStream.WriteNodeOpt(FCheck.get());
    aStream.WriteNodeOpt(FCompareFlags.get());
    aStream.WriteInt(FDataType);
    aStream.WriteInt(FSize);
    aStream.WriteInt(FDecimalPlaces);
    aStream.WriteInt(FDefaultType);
    // dtLiteral requires FDefaultValue to be set. For other kinds the kind itself is the whole
    // stored default, and no node is written.
    if (FDefaultType == dtLiteral) aStream.WriteNode(*FDefaultValue);
    aStream.WriteWString(FDescription.Get());
    aStream.WriteBool(FRequired);
    // Number and name are both stored. After loading, GetLocale uses the number if it isn't 0 and
    // otherwise falls back on the name; the code page and character set below work the same way.
    aStream.WriteInt(static_cast<int32_t>(Locale()));
    aStream.WriteLString(FCollationName.Get());
    aStream.WriteInt(Codepage());
    aStream.WriteLString(FCharacterSet.Get());
    aStream.WriteBool(FPrimaryKey);
    aStream.WriteBool(FUniqueKey);
    aStream.WriteBool(FForeignKey);
    aStream.WriteLString(FForeignKeyTable.Get());
    aStream.WriteNodeOpt(FForeignKeyColumn.get());
    aStream.WriteInt(FUpdateAction);
    aStream.WriteInt(FDeleteAction);
    aStream.WriteLString(FConstraintNamePrimary.Get());
    aStream.WriteLString(FConstraintNameUnique.Get());
    aStream.WriteLString(FConstraintNameCheck.Get());
    aStream.WriteLString(FForeignConstraintName.Get());
    if (FDataType == krtAutoInc) {
        aStream.WriteInt(FIncStart);
        aStream.WriteInt(FIncStep);
    }
}

std::u16string TkrSqlTableElement::ToString() const {
    // An element that has no column yet prints as its type onwards.
    std::u16string text = FCol ? FCol->ToString() : u"";
    text += FieldTypeToSqlText(FDataType, FDecimalPlaces, FSize);
    if (FDataType == krtAutoInc)
        text += u"(" + os::IntToStr(FIncStart) + u", " + os::IntToStr(FIncStep) + u")";
    if (FCompareFlags) text += FCompareFlags->ToString();
    text += u" DEFAULT ";
    // The DEFAULT clause is printed even when there is none to show. "NULL " ends in a blank and "
    // PRIMARY KEY" starts with one, hence the two blanks in "id INT DEFAULT NULL  PRIMARY KEY".
    text += FDefaultValue ? FDefaultValue->ToString() : u"NULL ";
    if (FRequired) text += u" NOT NULL";
    if (FPrimaryKey) text += u" PRIMARY KEY";
    if (FUniqueKey) text += u" UNIQUE";
    if (FCheck) text += u"CHECK(" + FCheck->ToString() + u") ";
    if (FForeignKey) {
        text += u" FOREIGN KEY REFERENCES " + FForeignKeyTable.Get();
        // The referenced column is optional; without it the text names just the table.
        if (FForeignKeyColumn) text += u" (" + FForeignKeyColumn->ToString() + u")";
        text += u" ON UPDATE " + std::u16string(ActionText(FUpdateAction));
        text += u" ON DELETE " + std::u16string(ActionText(FDeleteAction));
    }
    // The name takes precedence: a column with both a collation name and a locale number prints
    // the name. The number appears when there is no name, and a number of 0 prints nothing. The
    // character set and code page follow the same rule.
    if (!FCollationName.Get().empty())
        text += u" COLLATION '" + FCollationName.Get() + u"'";
    else if (Locale() != 0)
        text += u" LOCALE " + os::UIntToStr(Locale());
    if (!FCharacterSet.Get().empty())
        text += u" CHARACTER SET '" + FCharacterSet.Get() + u"'";
    else if (Codepage() != 0)
        text += u" CODEPAGE " + os::IntToStr(Codepage());
    return text;
}

void TkrSqlTableElement::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    // The element is reported before its children, so a callback sees the owner first. Children
    // that aren't set are skipped.
    aCallback(*this, aUserData);
    if (FCol) FCol->Traverse(aCallback, aUserData, aIncludeNested);
    if (FDefaultValue) FDefaultValue->Traverse(aCallback, aUserData, aIncludeNested);
    if (FCheck) FCheck->Traverse(aCallback, aUserData, aIncludeNested);
    if (FCompareFlags) FCompareFlags->Traverse(aCallback, aUserData, aIncludeNested);
}

// --- Table constraint ---------------------------------------------------------------------------------

TkrSqlTableConstraint::TkrSqlTableConstraint(TkrSqlNode* aParent) : TkrSqlNode(aParent) {}
TkrSqlTableConstraint::~TkrSqlTableConstraint() = default;

// Derives the kind from what is set, and the order of the tests decides: a check condition wins
// over both flags, and the primary flag wins over unique. With none of them set the answer is
// ckForeignKey, so a constraint that hasn't been filled in yet reports that kind too.
TkrSqlConstraintKind TkrSqlTableConstraint::Kind() const noexcept {
    if (FCheck) return ckCheck;
    if (FPrimaryKey) return ckPrimaryKey;
    if (FUnique) return ckUnique;
    return ckForeignKey;
}

// Empties the parts that own nodes or grow by appending, and the foreign table's name. The flags,
// the actions and the constraint's name stay as they are; Assign and LoadFromStream, which call
// this first, overwrite them.
void TkrSqlTableConstraint::Clear() {
    FCheck.reset();
    FForeignKeyTable.Set(u"");
    FColumns.clear();
    FForeignColumns.clear();
}

void TkrSqlTableConstraint::Assign(const TkrSqlNode& aSource) {
    CheckAssignable(aSource);
    const auto& source = static_cast<const TkrSqlTableConstraint&>(aSource);
    // Must come before Clear, which on self-assignment would empty the very lists that are about
    // to be copied.
    if (&source == this) return;
    Clear();
    FCheck = krSqlCopyOf(source.FCheck, this);
    // Appends in the source's order, since the order of the columns is part of the key.
    for (const auto& col : source.FColumns) FColumns.push_back(krSqlCopyOf(col, this));
    FPrimaryKey = source.FPrimaryKey;
    FUnique = source.FUnique;
    FForeignKeyTable.Set(source.FForeignKeyTable.Get());
    for (const auto& col : source.FForeignColumns) FForeignColumns.push_back(krSqlCopyOf(col, this));
    FUpdateAction = source.FUpdateAction;
    FDeleteAction = source.FDeleteAction;
    FName.Set(source.FName.Get());
}

bool TkrSqlTableConstraint::Equals(const TkrSqlNode& aNode) const {
    if (!aNode.Is<TkrSqlTableConstraint>()) return false;
    const auto& o = static_cast<const TkrSqlTableConstraint&>(aNode);
    // The sizes are compared first, so that the index is valid in both lists. Position counts: a
    // key over (a, b) isn't equal to one over (b, a).
    auto sameList = [](const auto& aA, const auto& aB) {
        if (aA.size() != aB.size()) return false;
        for (size_t i = 0; i < aA.size(); ++i)
            if (!aA[i]->Equals(*aB[i])) return false;
        return true;
    };
    return krSqlSameNode(FCheck, o.FCheck) && sameList(FColumns, o.FColumns) &&
           sameList(FForeignColumns, o.FForeignColumns) && FPrimaryKey == o.FPrimaryKey &&
           FUnique == o.FUnique && FForeignKeyTable.Get() == o.FForeignKeyTable.Get() &&
           FUpdateAction == o.FUpdateAction && FDeleteAction == o.FDeleteAction;
}

void TkrSqlTableConstraint::LoadFromStream(TkrSqlPSMReader& aStream) {
    // The column lists are filled by appending, so columns from an earlier load would otherwise
    // stay in front of the new ones.
    Clear();
    FCheck = krSqlReadOpt<TkrSqlCondExp>(aStream, this);
    FName = krSqlStoredName(aStream.ReadLString());
    for (int32_t i = 0, n = aStream.ReadCount(); i < n; ++i)
        FColumns.push_back(aStream.ReadNodeAs<TkrSqlColumn>(this));
    FPrimaryKey = aStream.ReadBool();
    FUnique = aStream.ReadBool();
    FForeignKeyTable = krSqlStoredName(aStream.ReadLString());
    // A version-1 stream ends here: it knew no actions, and its foreign keys restrict, as the parser's
    // default does.
    FUpdateAction = raRestrict;
    // Both actions are set before the version test, so that the early return leaves them defined
    // even in a node that held other actions before.
    FDeleteAction = raRestrict;
    if (aStream.Version() < 2) return;
    // Referenced columns exist from version 2 on. After a version-1 stream the list stays empty,
    // as Clear left it.
    for (int32_t i = 0, n = aStream.ReadCount(); i < n; ++i)
        FForeignColumns.push_back(aStream.ReadNodeAs<TkrSqlColumn>(this));
    // Delete comes first here, the reverse of the order in a column definition; SaveToStream below
    // writes it the same way.
    FDeleteAction = ReadAction(aStream);
    FUpdateAction = ReadAction(aStream);
}

// Writes the version-2 layout for every kind of constraint. A primary key, for example, still
// stores an empty foreign table name, a count of its foreign columns and both actions, so the
// reader needs no test of the kind.
void TkrSqlTableConstraint::SaveToStream(TkrSqlPSMWriter& aStream) const {
    aStream.WriteNodeOpt(FCheck.get());
    aStream.WriteLString(FName.Get());
    // The count goes ahead of the nodes, because the reader learns from it how many columns to
    // take.
    aStream.WriteInt(ColumnCount());
    for (const auto& col : FColumns) aStream.WriteNode(*col);
    aStream.WriteBool(FPrimaryKey);
    aStream.WriteBool(FUnique);
    aStream.WriteLString(FForeignKeyTable.Get());
    aStream.WriteInt(ForeignColumnCount());
    for (const auto& col : FForeignColumns) aStream.WriteNode(*col);
    aStream.WriteInt(FDeleteAction);
    aStream.WriteInt(FUpdateAction);
}

std::u16string TkrSqlTableConstraint::ToString() const {
    const TkrSqlConstraintKind kind = Kind();
    // A check constraint prints its condition and returns here, since the column list below
    // belongs to the key kinds.
    if (kind == ckCheck) return u"CHECK(" + FCheck->ToString() + u")";
    std::u16string text = kind == ckPrimaryKey ? u"PRIMARY KEY ("
                          : kind == ckUnique   ? u"UNIQUE ("
                                               : u"FOREIGN KEY (";
    for (size_t i = 0; i < FColumns.size(); ++i) {
        // The separator goes before each column except the first, so two columns a and b are
        // joined by one comma. A column's own text may start with a blank, which is why a unique
        // key over name prints as "UNIQUE ( name) ".
        if (i > 0) text += u", ";
        text += FColumns[i]->ToString();
    }
    text += u") ";
    if (kind == ckForeignKey) text += u" REFERENCES " + FForeignKeyTable.Get();
    return text;
}

void TkrSqlTableConstraint::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    // The constraint comes before its condition, as with the column definition.
    aCallback(*this, aUserData);
    if (FCheck) FCheck->Traverse(aCallback, aUserData, aIncludeNested);
}

// --- Index element ------------------------------------------------------------------------------------

TkrSqlIndexElement::TkrSqlIndexElement(TkrSqlNode* aParent) : TkrSqlNode(aParent) {}
TkrSqlIndexElement::~TkrSqlIndexElement() = default;

// Looks up the collation name while FLocaleInt is 0 and keeps the result; a number that is already
// there is returned without a look at the name. With neither a number nor a name the result is 0.
// Assign and SaveToStream both go through here.
int32_t TkrSqlIndexElement::GetLocale() {
    if (FLocaleInt == 0 && !FCollationName.Get().empty()) {
        FLocaleInt = static_cast<int32_t>(krCollationToLocaleId(FCollationName.Get()));
        if (FLocaleInt == -1) throw EkrInternalSQLException(u"Unknown collation:%s", {FCollationName.Get()});
    }
    return FLocaleInt;
}

void TkrSqlIndexElement::Assign(const TkrSqlNode& aSource) {
    CheckAssignable(aSource);
    // GetLocale stores its result in the source, hence the cast. Source and copy then hold the
    // same number, which is what Equals compares.
    auto& source = const_cast<TkrSqlIndexElement&>(static_cast<const TkrSqlIndexElement&>(aSource));
    if (&source == this) return;
    FCol = krSqlCopyOf(source.FCol, this);
    FDescending = source.FDescending;
    FIgnoreCase = source.FIgnoreCase;
    FCompareFlags = krSqlCopyOf(source.FCompareFlags, this);
    // A collation given by name is resolved first, so that the copy carries it.
    FLocaleInt = source.GetLocale();
    FNullBehaviour = source.FNullBehaviour;
}

bool TkrSqlIndexElement::Equals(const TkrSqlNode& aNode) const {
    if (!aNode.Is<TkrSqlIndexElement>()) return false;
    const auto& o = static_cast<const TkrSqlIndexElement&>(aNode);
    // The locale is compared by its number, and the comparison itself resolves no name.
    return krSqlSameNode(FCol, o.FCol) && FDescending == o.FDescending && FIgnoreCase == o.FIgnoreCase &&
           krSqlSameNode(FCompareFlags, o.FCompareFlags) && FLocaleInt == o.FLocaleInt;
}

void TkrSqlIndexElement::LoadFromStream(TkrSqlPSMReader& aStream) {
    FCol = aStream.ReadNodeAs<TkrSqlColumn>(this);
    FDescending = aStream.ReadBool();
    FIgnoreCase = aStream.ReadBool();
    FCompareFlags = krSqlReadOpt<TkrSqlCompareFlags>(aStream, this);
    FLocaleInt = aStream.ReadInt();
    const int32_t nulls = aStream.ReadInt();
    // The check also protects ToString, which uses this value as an index into its table of texts
    // without testing it.
    if (nulls < nbTop || nulls > nbFilterNonNull)
        throw EkrInternalSQLException(u"Invalid null behaviour in stored statement");
    FNullBehaviour = static_cast<TkrNullBehaviour>(nulls);
}

void TkrSqlIndexElement::SaveToStream(TkrSqlPSMWriter& aStream) const {
    // The column is required, as in a column definition: it is dereferenced without a test and
    // read back as a node that must exist.
    aStream.WriteNode(*FCol);
    aStream.WriteBool(FDescending);
    aStream.WriteBool(FIgnoreCase);
    aStream.WriteNodeOpt(FCompareFlags.get());
    // A collation given by name is resolved first, so that the stored form carries it.
    aStream.WriteInt(const_cast<TkrSqlIndexElement*>(this)->GetLocale());
    aStream.WriteInt(FNullBehaviour);
}

std::u16string TkrSqlIndexElement::ToString() const {
    std::u16string text = FCol ? FCol->ToString() : u"";
    // Ascending order is the default and prints nothing.
    if (FDescending) text += u" DESC";
    // Prints the number held at the moment. With FDescending set and a locale of 1033 the text
    // goes on as " DESC LOCALE:1033"; 0 prints nothing.
    if (FLocaleInt != 0) text += u" LOCALE:" + os::IntToStr(FLocaleInt);
    if (FCompareFlags) text += FCompareFlags->ToString();
    // Indexed directly by FNullBehaviour, so the texts must stand in the order of the enumerators
    // from nbTop to nbFilterNonNull. A new null behaviour needs a text here as well as a wider
    // range check in LoadFromStream.
    static const char16_t* const kNulls[] = {u" NULLS AT TOP", u" NULLS AT BOTTOM", u" NULLS AS ASCEND",
                                             u" NO NULLS", u" NULLS ONLY"};
    return text + kNulls[FNullBehaviour];
}

}  // namespace kr
