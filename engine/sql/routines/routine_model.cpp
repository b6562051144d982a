/*
 * Builds, copies and compares the parameter definitions of routines and the functions that hold
 * them. A definition hands its default to the base class as a plain value and also keeps the
 * literal node, so that cloning and comparison can work on the node. Cursor variables borrow their
 * query and track one use of it in a flag. The function's assign and equality methods go through
 * its parameter list and rely on each definition's Clone and Equals.
 */
#include "engine/sql/routines/routine_model.h"

#include "engine/sql/expr/literals.h"
#include "engine/sql/query/sql_select.h"
#include "engine/sql/tree/sql_columns.h"
#include "platform/exceptions.h"
#include "platform/format.h"

namespace kr {

namespace {

os::Variant LiteralValue(TkrSqlLiteral* aLiteral) {
    return aLiteral != nullptr ? aLiteral->GetValue(nullptr) : os::Variant::Null();
}

}  // namespace

// The base takes size before decimals, the reverse of this constructor. Bases are initialised
// before members, so the literal's value is read before ownership moves to FDefaultLiteral.
TkrSqlRoutineParmDef::TkrSqlRoutineParmDef(std::u16string aName, TkrFieldType aDataType, int32_t aDecimals,
                                           int32_t aSize, std::u16string aCharacterSet, int32_t aCodePage,
                                           std::u16string aCollationName, int32_t aLocale,
                                           TkrSqlParmMode aMode, TkrSqlDefaultType aDefaultType,
                                           std::unique_ptr<TkrSqlLiteral> aDefaultValue)
    : TkrSqlParmDef(std::move(aName), aDataType, aSize, aDecimals, std::move(aCharacterSet), aCodePage,
                    std::move(aCollationName), aLocale, aMode, aDefaultType,
                    LiteralValue(aDefaultValue.get())),
      FDefaultLiteral(std::move(aDefaultValue)) {}

// Only the pointer is stored; no use of the query begins until SetCursorSelectLocked(true).
TkrSqlRoutineParmDef::TkrSqlRoutineParmDef(std::u16string aName, TkrSqlSELECT* aCursorSelect)
    : TkrSqlParmDef(std::move(aName), TkrFieldType{}, 0, 0, u"", 0, u"", 0, pmIn, TkrSqlDefaultType{},
                    os::Variant()),
      FCursorSelect(aCursorSelect) {}

// Defined here because deleting FDefaultLiteral needs the complete TkrSqlLiteral, which the header
// only forward-declares.
TkrSqlRoutineParmDef::~TkrSqlRoutineParmDef() {
    if (FCursorSelectLocked && FCursorSelect != nullptr) FCursorSelect->snEndUse();
}

void TkrSqlRoutineParmDef::SetCursorSelectLocked(bool aValue) {
    // Keeps begin and end calls paired: setting true twice begins one use, so a single false or
    // the destructor ends it. Without a query the flag stays false.
    if (aValue == FCursorSelectLocked || FCursorSelect == nullptr) return;
    if (aValue)
        FCursorSelect->snBeginUse();
    else
        FCursorSelect->snEndUse();
    FCursorSelectLocked = aValue;
}

// A clone of a cursor variable has no query and holds no lock, so the destructor of the copy
// cannot end a use that the source began.
std::unique_ptr<TkrSqlRoutineParmDef> TkrSqlRoutineParmDef::Clone() const {
    std::unique_ptr<TkrSqlLiteral> literal;
    if (FDefaultLiteral)
        literal.reset(static_cast<TkrSqlLiteral*>(FDefaultLiteral->Clone(nullptr).release()));
    return std::make_unique<TkrSqlRoutineParmDef>(FNameStr, FDataType, FDecimals, FSize, FCharacterSet,
                                                  FCodePage, FCollationName, FLocale, FMode, FDefaultType,
                                                  std::move(literal));
}

bool TkrSqlRoutineParmDef::Equals(const TkrSqlRoutineParmDef& aOther) const {
    const bool sameQuery = TkrSqlNode::NodesIdentical(FCursorSelect, aOther.FCursorSelect);
    // The null test keeps this shortcut to cursor variables; without it, two ordinary parameters
    // of one name could match despite different types. Cursor variables with different names go on
    // to the field comparison.
    if (sameQuery && aOther.FCursorSelect != nullptr && krSameTextAscii(FNameStr, aOther.FNameStr))
        return true;
    return sameQuery && FDataType == aOther.FDataType && FDecimals == aOther.FDecimals &&
           FSize == aOther.FSize && FDefaultType == aOther.FDefaultType &&
           TkrSqlNode::NodesIdentical(FDefaultLiteral.get(), aOther.FDefaultLiteral.get()) &&
           FMode == aOther.FMode;
}

bool TkrSqlRoutineParmDef::Simplify(TkrSqlContext* aContext) {
    return FCursorSelect != nullptr && FCursorSelect->Simplify(aContext);
}

TkrSqlRoutineFunc::~TkrSqlRoutineFunc() = default;

TkrSqlRoutineParmDef* TkrSqlRoutineFunc::AddParm(std::unique_ptr<TkrSqlRoutineParmDef> aParm) {
    FParmList.push_back(std::move(aParm));
    // The pointer stays valid as the list grows, since only the owning pointers move; it dies when
    // the list is cleared.
    return FParmList.back().get();
}

TkrSqlRoutineParmDef& TkrSqlRoutineFunc::GetParm(int32_t aIndex) const {
    // Checked while still signed, because -1 cast to size_t would become a huge index. With two
    // parameters, 0 and 1 pass and 2 raises.
    if (aIndex < 0 || aIndex >= ParmCount())
        throw os::EListError(os::Format(u"List index out of bounds (%d)", {aIndex}));
    return *FParmList[static_cast<size_t>(aIndex)];
}

// Decimals come before size, and both are int32_t, so swapped arguments would compile unnoticed.
void TkrSqlRoutineFunc::SetReturnType(TkrFieldType aDataType, int32_t aDecimalPlaces, int32_t aSize,
                                      std::u16string aCharacterSet, int32_t aCodePage,
                                      std::u16string aCollationName, int32_t aLocale) {
    FReturnType = aDataType;
    FReturnDecimals = aDecimalPlaces;
    FReturnSize = aSize;
    FReturnCharacterSet = std::move(aCharacterSet);
    FReturnCodePage = aCodePage;
    FReturnCollationName = std::move(aCollationName);
    FReturnLocale = aLocale;
}

void TkrSqlRoutineFunc::AssignRoutine(const TkrSqlRoutineFunc& aSource) {
    TkrSqlRootNode::Assign(aSource);
    SetFuncNameStr(aSource.FuncNameStr());
    SetDescriptionStr(aSource.DescriptionStr());
    FReturnTypeType = aSource.FReturnTypeType;
    SetReturnType(aSource.FReturnType, aSource.FReturnDecimals, aSource.FReturnSize,
                  aSource.FReturnCharacterSet, aSource.FReturnCodePage, aSource.FReturnCollationName,
                  aSource.FReturnLocale);
    // Destroys the old definitions, so pointers obtained earlier from AddParm or GetParm must not
    // be used afterwards.
    FParmList.clear();
    for (const auto& parm : aSource.FParmList) FParmList.push_back(parm->Clone());
}

bool TkrSqlRoutineFunc::RoutineEquals(const TkrSqlRoutineFunc& aOther) const {
    // The list sizes must match before the loop, which indexes both lists with one counter.
    // Function name and the result's character set, code page, collation and locale are not
    // compared.
    if (FReturnTypeType != aOther.FReturnTypeType || FReturnType != aOther.FReturnType ||
        FReturnSize != aOther.FReturnSize || FReturnDecimals != aOther.FReturnDecimals ||
        FParmList.size() != aOther.FParmList.size())
        return false;
    for (size_t i = 0; i < FParmList.size(); ++i)
        if (!FParmList[i]->Equals(*aOther.FParmList[i])) return false;
    return true;
}

}  // namespace kr
