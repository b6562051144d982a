/*
 * Implements two statements of procedural SQL, DECLARE and SET, and registers the node classes of
 * the procedural statements. A DECLARE keeps a list of local definitions and, for a cursor, the
 * query that its last local points at; running it hands that query to the definition the context
 * holds under the same name. A SET works out its value from NULL, DEFAULT or an expression and
 * stores it either in a local of the context or, when the target has an alias, in a column reached
 * through the parent node. Both own their expression or query outright, so copying clones it and
 * loading replaces it. The save and load methods must read and write the same fields in the same
 * order.
 */
#include "engine/sql/routines/psm_locals.h"

#include <mutex>

#include "engine/dictionary/value_conversion.h"
#include "engine/foundation/assertions.h"
#include "engine/sql/ddl/ddl_catalog.h"
#include "engine/sql/expr/conditions.h"
#include "engine/sql/expr/literals.h"
#include "engine/sql/parser/token_list.h"
#include "engine/sql/proxy/sql_field_proxy.h"
#include "engine/sql/proxy/sql_table_proxy.h"
#include "engine/sql/query/sql_select.h"
#include "engine/sql/routines/psm_control.h"
#include "engine/sql/routines/psm_dynamic.h"
#include "engine/sql/tree/psm_stream.h"
#include "engine/sql/tree/sql_context.h"
#include "engine/sql/tree/sql_flow_statements.h"

namespace kr {

namespace {
// Names this unit in assertion failures, together with a line number.
constexpr std::u16string_view kUnit = u"krsqlPSM";

// The forms of a DECLARE stream: the current one, and the older one with a single cursor query after the
// list (a first int32 of 0 or more is the oldest form, the count itself).
constexpr int32_t kDeclareCursorPerLocal = -3;
constexpr int32_t kDeclareCursorAfterList = -2;

// Answers an empty pointer for a statement without a default. The downcast relies on Clone giving
// back a node of the same class as the literal.
std::unique_ptr<TkrSqlLiteral> CloneLiteral(const TkrSqlLiteral* aLiteral, TkrSqlNode* aParent) {
    if (aLiteral == nullptr) return nullptr;
    return std::unique_ptr<TkrSqlLiteral>(static_cast<TkrSqlLiteral*>(aLiteral->Clone(aParent).release()));
}

// The types whose assigned values are checked against the declared size.
constexpr TkrFieldTypes kSizedTextTypes = krFieldTypeBit(krtChar) | krFieldTypeBit(krtWideChar) |
                                          krFieldTypeBit(krtShortString) | krFieldTypeBit(krtNullString) |
                                          krFieldTypeBit(krtWideString);
}  // namespace

// --- DECLARE ---------------------------------------------------------------------------------------------

TkrSqlDECLAREStatement::TkrSqlDECLAREStatement(TkrSqlNode* aParent) : TkrSqlRootNode(aParent) {}

// Goes through Clear so that the definitions are destroyed before the query they point at,
// whatever order the members are declared in.
TkrSqlDECLAREStatement::~TkrSqlDECLAREStatement() { Clear(); }

void TkrSqlDECLAREStatement::Clear() noexcept {
    // The definitions first: a cursor definition gives up its use of the query.
    FLocalList.clear();
    FCursorSelect.reset();
}

// Takes ownership of the default literal. Each definition is a heap object of its own, so the
// returned reference stays valid while further locals are added and ends with Clear.
TkrSqlRoutineParmDef& TkrSqlDECLAREStatement::AddLocal(std::u16string aParamName, TkrFieldType aDataType,
                                                       int32_t aDecimalPlaces, int32_t aSize,
                                                       std::u16string aCharacterSet, int32_t aCodePage,
                                                       std::u16string aCollationName, int32_t aLocale,
                                                       TkrSqlDefaultType aDefaultType,
                                                       std::unique_ptr<TkrSqlLiteral> aDefaultValue) {
    FLocalList.push_back(std::make_unique<TkrSqlRoutineParmDef>(
        std::move(aParamName), aDataType, aDecimalPlaces, aSize, std::move(aCharacterSet), aCodePage,
        std::move(aCollationName), aLocale, pmInOut, aDefaultType, std::move(aDefaultValue)));
    return *FLocalList.back();
}

// The definition receives a plain pointer. The query stays the property of FCursorSelect, which
// therefore has to outlive the definition.
TkrSqlRoutineParmDef& TkrSqlDECLAREStatement::AddLocal(std::u16string aParamName,
                                                       TkrSqlSELECT* aCursorSelect) {
    FLocalList.push_back(std::make_unique<TkrSqlRoutineParmDef>(std::move(aParamName), aCursorSelect));
    return *FLocalList.back();
}

// Adds one definition per name, all with the same type. For two names with a default of 1, each
// gets its own clone of the literal and the one passed in is freed on return. If a query has been
// set, the type arguments and the default are ignored and the name becomes a cursor local.
void TkrSqlDECLAREStatement::AddLocals(const std::vector<const TTokenRecord*>& aParmNames,
                                       TkrFieldType aDataType, int32_t aDecimalPlaces, int32_t aSize,
                                       std::u16string_view aCharacterSet, int32_t aCodePage,
                                       std::u16string_view aCollationName, int32_t aLocale,
                                       TkrSqlDefaultType aDefaultType,
                                       std::unique_ptr<TkrSqlLiteral> aDefaultValue) {
    // Tested before anything is added, so a refused statement keeps its list as it was. One query
    // serves one cursor local, and the stream form depends on that too.
    if (FCursorSelect && aParmNames.size() > 1)
        throw EkrSqlPSMException(u"DECLARE CURSOR must have only one local name");
    for (const TTokenRecord* token : aParmNames) {
        // Locals are stored without their quotes, and Execute later looks the cursor up by this
        // stored name.
        std::u16string name(RemoveEnclosingQuotes(TokenRecText(token)));
        if (FCursorSelect) {
            AddLocal(std::move(name), FCursorSelect.get());
            continue;
        }
        AddLocal(std::move(name), aDataType, aDecimalPlaces, aSize, std::u16string(aCharacterSet), aCodePage,
                 std::u16string(aCollationName), aLocale, aDefaultType,
                 CloneLiteral(aDefaultValue.get(), nullptr));
    }
}

// Call this before AddLocals, which decides by FCursorSelect whether it makes a cursor local. The
// former query is destroyed here and the list is left alone, so no definition may still point at
// that query.
void TkrSqlDECLAREStatement::SetCursorSelect(std::unique_ptr<TkrSqlSELECT> aSelect) {
    FCursorSelect = std::move(aSelect);
}

// Valid indexes run from 0 to LocalCount() - 1: with two locals, 1 answers the second one, while 2
// and -1 raise the list error.
TkrSqlRoutineParmDef& TkrSqlDECLAREStatement::GetLocal(int32_t aIndex) const {
    if (aIndex < 0 || aIndex >= LocalCount())
        throw os::EListError(os::Format(u"List index out of bounds (%d)", {aIndex}));
    return *FLocalList[static_cast<size_t>(aIndex)];
}

// The search result is cached after the first success. A failed search raises and is not
// remembered, so the next call searches again.
TkrSqlNode* TkrSqlDECLAREStatement::OwnerFunction() {
    if (FOwnerFunction == nullptr) FOwnerFunction = krOwnerFunctionOf(*this);
    if (FOwnerFunction == nullptr)
        throw EkrSqlPSMException(u"DECLARE may not appear in a non-function block");
    return FOwnerFunction;
}

// Accepts exactly the same class, not a descendant, since the cast below depends on it. The old
// definitions and query are dropped before the new ones are built.
void TkrSqlDECLAREStatement::Assign(const TkrSqlNode& aSource) {
    if (&aSource.ClassType() != &ClassType()) RaiseNotCompatible(aSource);
    TkrSqlRootNode::Assign(aSource);
    Clear();
    const auto& source = static_cast<const TkrSqlDECLAREStatement&>(aSource);
    // The query is cloned ahead of the list because the cursor definition made below needs the
    // address of the copy.
    if (source.FCursorSelect)
        FCursorSelect.reset(static_cast<TkrSqlSELECT*>(source.FCursorSelect->Clone(this).release()));
    // The cursor local is the copy's own over the copied query, so that the copy equals its source.
    for (const auto& local : source.FLocalList) {
        // The cursor local is recognised by pointer identity with the source's query, not by its
        // name or type.
        if (local->CursorSelect() != nullptr && local->CursorSelect() == source.FCursorSelect.get()) {
            AddLocal(local->FNameStr, FCursorSelect.get());
            continue;
        }
        // An ordinary local is rebuilt field by field with its own clone of the default, so the
        // copy shares no literal with its source.
        AddLocal(local->FNameStr, local->FDataType, local->FDecimals, local->FSize, local->FCharacterSet,
                 local->FCodePage, local->FCollationName, local->FLocale, local->FDefaultType,
                 CloneLiteral(local->DefaultValue(), nullptr));
    }
}

// Definitions are compared position by position, so the order of the locals counts. The size test
// comes first and keeps the index within both lists.
bool TkrSqlDECLAREStatement::Equals(const TkrSqlNode& aNode) const {
    if (&aNode.ClassType() != &ClassType()) return false;
    const auto& other = static_cast<const TkrSqlDECLAREStatement&>(aNode);
    if (other.FLocalList.size() != FLocalList.size()) return false;
    for (size_t i = 0; i < FLocalList.size(); ++i)
        if (!FLocalList[i]->Equals(*other.FLocalList[i])) return false;
    return NodesIdentical(FCursorSelect.get(), other.FCursorSelect.get());
}

// Nothing happens in a prebinding pass or without a cursor query; plain locals have nothing to
// bind.
void TkrSqlDECLAREStatement::Bind(bool aPrebinding, TkrSqlContext* aContext) {
    if (!aPrebinding && FCursorSelect) FCursorSelect->Bind(aPrebinding, aContext);
}

bool TkrSqlDECLAREStatement::Simplify(TkrSqlContext* aContext) {
    return FCursorSelect && FCursorSelect->Simplify(aContext);
}

// Only a cursor query can mention a table, so a DECLARE of plain locals answers false for any
// name.
bool TkrSqlDECLAREStatement::RefersTo(std::u16string_view aTableName) {
    return FCursorSelect && FCursorSelect->RefersTo(aTableName);
}

bool TkrSqlDECLAREStatement::RefersTo2(std::u16string_view aTableName, std::u16string_view aColumnName) {
    return FCursorSelect && FCursorSelect->RefersTo2(aTableName, aColumnName);
}

void TkrSqlDECLAREStatement::Unbind() {
    if (FCursorSelect) FCursorSelect->Unbind();
}

// Visits the statement first and then its query. The default literals of the locals are not
// visited.
void TkrSqlDECLAREStatement::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    aCallback(*this, aUserData);
    if (FCursorSelect) FCursorSelect->Traverse(aCallback, aUserData, aIncludeNested);
}

// Gives the names only, such as "DECLARE a, b". Types, defaults and the cursor query are left out,
// so this text cannot stand in for the stream form or for Equals.
std::u16string TkrSqlDECLAREStatement::ToString() const {
    std::u16string text = u"DECLARE ";
    for (size_t i = 0; i < FLocalList.size(); ++i) {
        if (i > 0) text += u", ";
        text += FLocalList[i]->FNameStr;
    }
    return text;
}

// Reads all three forms. A stream that starts with 2 is the oldest form with two locals and no
// query; one that starts with -3 and then 2 has two locals, each followed by an optional query; -2
// puts a single optional query behind the whole list.
void TkrSqlDECLAREStatement::LoadFromStream(TkrSqlPSMReader& aStream) {
    Clear();
    int32_t form = aStream.ReadInt();
    // The 4 * 9 matches the smallest entry: three strings with a four-byte length each and six
    // four-byte integers, 36 bytes before the default literal.
    const int32_t count = form >= 0 ? form : aStream.ReadCount(4 * 9);
    // A marker below -3 belongs to no known form and stops the load before any local is read.
    if (form < kDeclareCursorPerLocal) throw EkrInternalSQLException(u"Corrupt DECLARE statement stream");
    std::u16string lastName;
    for (int32_t i = 0; i < count; ++i) {
        std::u16string name = aStream.ReadLString();
        const auto dataType = static_cast<TkrFieldType>(aStream.ReadInt());
        const int32_t decimals = aStream.ReadInt();
        const int32_t size = aStream.ReadInt();
        std::u16string characterSet = aStream.ReadLString();
        std::u16string collation = aStream.ReadLString();
        const int32_t locale = aStream.ReadInt();
        const int32_t codePage = aStream.ReadInt();
        const int32_t defaultKind = aStream.ReadInt();
        // The range is tested here because the number is cast to the enumeration further down
        // without another test.
        if (defaultKind < dtNull || defaultKind > dtCurrentUser)
            throw EkrInternalSQLException(u"Corrupt DECLARE statement stream");
        std::unique_ptr<TkrSqlLiteral> literal;
        // The literal is read without a parent, just as the other paths clone it. While the class
        // test can still raise, the node stays owned by its pointer and is freed.
        if (std::unique_ptr<TkrSqlNode> node = aStream.ReadNodeOpt(nullptr)) {
            if (!node->Is<TkrSqlLiteral>()) throw EInvalidCast(u"Invalid class typecast");
            literal.reset(static_cast<TkrSqlLiteral*>(node.release()));
        }
        // With a query present, the type fields and default just read are dropped and the local
        // becomes a cursor. Without one, control falls through to the ordinary definition.
        // SaveToStream gives a query to one local at most, which keeps FCursorSelect the query of
        // a single definition.
        if (form == kDeclareCursorPerLocal) {
            if (std::unique_ptr<TkrSqlNode> select = aStream.ReadNodeOpt(this)) {
                if (!select->Is<TkrSqlSELECT>()) throw EInvalidCast(u"Invalid class typecast");
                FCursorSelect.reset(static_cast<TkrSqlSELECT*>(select.release()));
                AddLocal(std::move(name), FCursorSelect.get());
                continue;
            }
        }
        // Remembered before the name is moved away, because the -2 form meets its query only after
        // the loop and needs the last name again.
        lastName = name;
        AddLocal(std::move(name), dataType, decimals, size, std::move(characterSet), codePage,
                 std::move(collation), locale, static_cast<TkrSqlDefaultType>(defaultKind),
                 std::move(literal));
    }
    // The cursor definition is appended under the last name, behind the ordinary entry already
    // read. A stream with the single local c and a query thus gives two entries named c, and
    // Execute works with the last one.
    if (form == kDeclareCursorAfterList) {
        if (std::unique_ptr<TkrSqlNode> select = aStream.ReadNodeOpt(this)) {
            if (!select->Is<TkrSqlSELECT>()) throw EInvalidCast(u"Invalid class typecast");
            FCursorSelect.reset(static_cast<TkrSqlSELECT*>(select.release()));
            AddLocal(lastName, FCursorSelect.get());
        }
    }
}

// Writes the current form regardless of the form the statement was loaded from. Collation, locale
// and code page go out in a different order from the parameters of AddLocal, so follow
// LoadFromStream when adding a field, not that signature.
void TkrSqlDECLAREStatement::SaveToStream(TkrSqlPSMWriter& aStream) const {
    aStream.WriteInt(kDeclareCursorPerLocal);
    aStream.WriteInt(LocalCount());
    for (const auto& local : FLocalList) {
        aStream.WriteLString(local->FNameStr);
        aStream.WriteInt(static_cast<int32_t>(local->FDataType));
        aStream.WriteInt(local->FDecimals);
        aStream.WriteInt(local->FSize);
        aStream.WriteLString(local->FCharacterSet);
        aStream.WriteLString(local->FCollationName);
        aStream.WriteInt(local->FLocale);
        aStream.WriteInt(local->FCodePage);
        aStream.WriteInt(static_cast<int32_t>(local->FDefaultType));
        aStream.WriteNodeOpt(local->DefaultValue());
        // The cursor local, always the last, carries the statement's query.
        aStream.WriteNodeOpt(local == FLocalList.back() ? FCursorSelect.get() : nullptr);
    }
}

// Only a cursor DECLARE does anything at run time. It looks its local up in the context and points
// the definition found there at this statement's query.
uint32_t TkrSqlDECLAREStatement::Execute(TkrSqlContext* aContext, bool, TkrAbstractCursor*&, int32_t&,
                                         int32_t&) {
    if (!FCursorSelect) return 0;
    if (aContext == nullptr || FLocalList.empty()) krAssertionFailure(kUnit, __LINE__);
    // The last local is the cursor. Both a missing local and a local without a definition count as
    // an internal error, because there would be nothing to receive the query.
    const TkrSqlParmDef* def = nullptr;
    if (aContext->LookUpLocal(FLocalList.back()->FNameStr, &def) == nullptr || def == nullptr)
        krAssertionFailure(kUnit, 3058);
    // Bindings left from an earlier run, for instance when the DECLARE stands in a loop, are
    // dropped before the query is handed over.
    FCursorSelect->Unbind();
    // The context's definitions are the tree's own (a DECLARE's or a routine parameter's).
    auto* cursor = dynamic_cast<TkrSqlRoutineParmDef*>(const_cast<TkrSqlParmDef*>(def));
    // The cast gives null for a definition of another class, which has no cursor query to set.
    if (cursor == nullptr) krAssertionFailure(kUnit, __LINE__);
    cursor->SetCursorSelect(FCursorSelect.get());
    return 0;
}

// --- SET -------------------------------------------------------------------------------------------------

TkrSqlSETStatement::TkrSqlSETStatement(TkrSqlNode* aParent) : TkrSqlRootNode(aParent) {}

TkrSqlSETStatement::~TkrSqlSETStatement() = default;

// Keeps the source and its kind in step: an expression gives vstExpression, an empty pointer
// vstNull. DEFAULT is not reachable from here, so its kind has to be set after this call.
void TkrSqlSETStatement::SetSource(std::unique_ptr<TkrSqlCondExp> aSource) {
    FSource = std::move(aSource);
    ValueSourceType = FSource ? vstExpression : vstNull;
}

void TkrSqlSETStatement::Assign(const TkrSqlNode& aSource) {
    if (&aSource.ClassType() != &ClassType()) RaiseNotCompatible(aSource);
    TkrSqlRootNode::Assign(aSource);
    const auto& source = static_cast<const TkrSqlSETStatement&>(aSource);
    FTarget = source.FTarget;
    FTargetAlias = source.FTargetAlias;
    ValueSourceType = source.ValueSourceType;
    IsNew = source.IsNew;
    // The expression is cloned under this statement, and an absent source also clears one the
    // target had before.
    FSource.reset(source.FSource ? static_cast<TkrSqlCondExp*>(source.FSource->Clone(this).release())
                                 : nullptr);
}

bool TkrSqlSETStatement::Equals(const TkrSqlNode& aNode) const {
    if (&aNode.ClassType() != &ClassType()) return false;
    const auto& other = static_cast<const TkrSqlSETStatement&>(aNode);
    return SameTextAscii(TargetStr(), other.TargetStr()) && IsNew == other.IsNew &&
           ValueSourceType == other.ValueSourceType && NodesIdentical(FSource.get(), other.FSource.get());
}

// Concerns expressions only; NULL and DEFAULT pass. The type of the expression is asked for last,
// and so only when the variable really is a TIMESTAMP.
void TkrSqlSETStatement::CheckTimeIntoTimestamp(TkrSqlContext* aContext, const TkrSqlParmDef& aLocal) {
    if (ValueSourceType == vstExpression && FSource && aLocal.FDataType == krtDateTime &&
        FSource->GetType(aContext) == krtTime)
        throw EkrSqlPSMException(
            u"You cannot directly assign an expression of type TIME to a variable of type TIMESTAMP");
}

// Reports a TIME assigned to a TIMESTAMP early, where the local is already known. It does not bind
// the source, and an unknown name is no error yet: AssignToLocal raises that one and repeats the
// type check when the statement runs.
void TkrSqlSETStatement::Bind(bool aPrebinding, TkrSqlContext* aContext) {
    if (aPrebinding || aContext == nullptr || ValueSourceType != vstExpression || IsNew) return;
    const TkrSqlParmDef* local = nullptr;
    if (aContext->LookUpLocal(TargetStr(), &local) != nullptr && local != nullptr)
        CheckTimeIntoTimestamp(aContext, *local);
}

bool TkrSqlSETStatement::Simplify(TkrSqlContext* aContext) { return FSource && FSource->Simplify(aContext); }

// Only the source expression counts. The target is not examined, even when it is a column with an
// alias.
bool TkrSqlSETStatement::RefersTo(std::u16string_view aTableName) {
    return FSource && krExpressionRefersTo(*FSource, aTableName);
}

bool TkrSqlSETStatement::RefersTo2(std::u16string_view aTableName, std::u16string_view aColumnName) {
    return FSource && krExpressionRefersTo(*FSource, aTableName, &aColumnName);
}

void TkrSqlSETStatement::Unbind() {
    if (FSource) FSource->Unbind();
}

void TkrSqlSETStatement::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) {
    aCallback(*this, aUserData);
    if (FSource) FSource->Traverse(aCallback, aUserData, aIncludeNested);
}

// With an alias the target is written as alias.name, for example "SET r.a = 1" for alias r and
// column a.
std::u16string TkrSqlSETStatement::ToString() const {
    std::u16string text = u"SET ";
    const std::u16string alias = TargetAliasStr();
    if (!alias.empty()) text += alias + u".";
    text += TargetStr() + u" = ";
    text += FSource ? FSource->ToString() : std::u16string(u" NULL");
    return text;
}

// The name objects are replaced by fresh ones before they are set, so nothing of an earlier target
// remains.
void TkrSqlSETStatement::LoadFromStream(TkrSqlPSMReader& aStream) {
    FTarget = TkrSqlName();
    FTarget.Set(aStream.ReadLString());
    const int32_t kind = aStream.ReadInt();
    // The test relies on vstNull being the lowest kind and vstExpression the highest; a new kind
    // outside these two would be refused.
    if (kind < vstNull || kind > vstExpression)
        throw EkrInternalSQLException(u"Corrupt SET statement stream");
    std::unique_ptr<TkrSqlNode> source = aStream.ReadNodeOpt(this);
    if (source && !source->Is<TkrSqlCondExp>()) throw EInvalidCast(u"Invalid class typecast");
    // An expression kind needs a source, and the other kinds must not have one. Execute depends on
    // the first half of this rule when it evaluates FSource.
    if ((kind == vstExpression) != (source != nullptr))
        throw EkrInternalSQLException(u"Corrupt SET statement stream");
    // The source is released only after all tests, so a refused stream frees the node and leaves
    // the old expression in place.
    FSource.reset(static_cast<TkrSqlCondExp*>(source.release()));
    ValueSourceType = static_cast<TkrSqlValueSourceType>(kind);
    IsNew = aStream.ReadBool();
    FTargetAlias = TkrSqlName();
    FTargetAlias.Set(aStream.ReadLString());
}

// The alias goes last, behind the IsNew flag and away from the target name; LoadFromStream expects
// exactly this order.
void TkrSqlSETStatement::SaveToStream(TkrSqlPSMWriter& aStream) const {
    aStream.WriteLString(TargetStr());
    aStream.WriteInt(static_cast<int32_t>(ValueSourceType));
    aStream.WriteNodeOpt(FSource.get());
    aStream.WriteBool(IsNew);
    aStream.WriteLString(TargetAliasStr());
}

// Looks the column up through the parent on each run, since the statement itself has no tables.
// The row's read-only test comes before SetValue, so a refused assignment leaves the field
// untouched.
void TkrSqlSETStatement::AssignToColumn(TkrSqlContext* aContext, const os::Variant& aValue) {
    bool outer = false;
    TkrSqlFieldProxy* field = nullptr;
    if (TkrSqlNode* parent = Parent())
        field = parent->BindColumn(aContext, u"", TargetAliasStr(), TargetStr(), FTarget.Token(), nullptr,
                                   bsNormal, outer, true);
    // Reached both when the parent finds no such column and when the statement has no parent to
    // ask.
    if (field == nullptr) throw EkrSqlPSMException(u"Cannot bind field in %s", {ToString()});
    // The field would take the value into a row that has its buffer swapped in (OLD, or NEW of an AFTER
    // trigger): the assignment would change the engine's old record or be lost after the write.
    const TkrSqlTableProxy* row = field->OwnerTable();
    if (row != nullptr && row->IsReadOnly())
        throw EkrInternalSQLException(u"The value of column " + row->Name() + u"." + field->Name() +
                                      u" cannot be modified in this context");
    field->SetValue(aValue, false, true);
}

// Checks, converts and stores in that order, so an error leaves the variable with its old value.
void TkrSqlSETStatement::AssignToLocal(TkrSqlContext& aContext) {
    const std::u16string target = TargetStr();
    const TkrSqlParmDef* local = nullptr;
    // An unknown name is an error, but a local found without a definition is accepted: it has no
    // declared type, so the type and size checks below are skipped and the value is stored as it
    // comes.
    if (aContext.LookUpLocal(target, &local) == nullptr)
        throw EkrSqlPSMException(u"Could not resolve \"%s\"", {target});
    if (local != nullptr) {
        CheckTimeIntoTimestamp(&aContext, *local);
        // The expression is matched to the declared type before its value is taken.
        FSource->MatchType(&aContext, local->FDataType);
    }
    os::Variant value = FSource->GetValue(&aContext);
    if (local != nullptr && krFieldTypeIn(local->FDataType, kSizedTextTypes) && !value.IsNull()) {
        // Kept as UTF-16 text (nothing is lost to a code page); the declared size is checked on the native
        // form, whose conversion disregards trailing blanks beyond the size.
        value = os::Variant(value.AsString());
        const bool wide = local->FDataType == krtWideChar || local->FDataType == krtWideString;
        // A negative size counts as 0, so the buffer is never sized from a negative number. With
        // size 10, a narrow type gets 11 bytes and a wide one 22, which leaves room for one more
        // character than declared.
        const int64_t size = std::max<int32_t>(local->FSize, 0);
        std::vector<uint8_t> scratch(static_cast<size_t>(wide ? size * 2 + 2 : size + 1));
        // Run only for the check it makes. The converted bytes are thrown away, and the UTF-16
        // text in value is what gets stored.
        VariantToNative(local->FDataType, static_cast<uint16_t>(local->FCodePage), local->FSize,
                        local->FDecimals, value, scratch.data(), static_cast<int32_t>(scratch.size()));
    }
    aContext.SetValue(target, value, nullptr);
}

// An alias on the target selects a column, no alias a local. The context is required in either
// case, and the answer is 0 unless an error is raised.
uint32_t TkrSqlSETStatement::Execute(TkrSqlContext* aContext, bool, TkrAbstractCursor*&, int32_t&, int32_t&) {
    if (aContext == nullptr) throw EkrSqlPSMException(u"SET may not appear in a non-function block");
    const bool toColumn = !TargetAliasStr().empty();
    switch (ValueSourceType) {
        case vstNull:
            if (toColumn)
                AssignToColumn(aContext, os::Variant::Null());
            else
                aContext->SetValue(TargetStr(), os::Variant::Null(), nullptr);
            break;
        case vstDefault:
            // A default belongs to the declaration of a local, so DEFAULT is refused for a column
            // target.
            if (toColumn) throw EkrSqlPSMException(u"DEFAULT cannot be used in this context");
            aContext->SetToDefault(TargetStr());
            break;
        case vstExpression:
            // Kind and source are separate members and can be set apart from each other, so their
            // agreement is tested before the source is used.
            if (!FSource) krAssertionFailure(kUnit, __LINE__);
            if (toColumn)
                AssignToColumn(aContext, FSource->GetValue(aContext));
            else
                AssignToLocal(*aContext);
            break;
    }
    return 0;
}

// --- Registration ----------------------------------------------------------------------------------------

void krRegisterSqlProceduralNodeClasses() {
    // The flag makes repeated and concurrent calls harmless: one call registers while others wait
    // for it. Should the registration raise, the flag stays unset and the next call tries again.
    static std::once_flag once;
    std::call_once(once, [] {
        RegisterSqlNodeClass<TkrSqlDECLAREStatement>();
        RegisterSqlNodeClass<TkrSqlSETStatement>();
        // This class and those after it are declared in the included headers; a new procedural
        // node class that is to be read back from a stream has to be entered in such a list as
        // well.
        RegisterSqlNodeClass<TkrSqlWHILE>();
        RegisterSqlNodeClass<TkrSqlIfStatement>();
        RegisterSqlNodeClass<TkrSqlElseIfBlock>();
        RegisterSqlNodeClass<TkrSqlREPEAT>();
        RegisterSqlNodeClass<TkrSqlLogStatement>();
        RegisterSqlNodeClass<TkrSqlExecuteStatement>();
    });
}

}  // namespace kr
