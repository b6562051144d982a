#pragma once
// What every callable routine shares: the characteristics of a routine, the definitions of its
// parameters (and of local and cursor variables), and the base of the functions that carry parameter
// definitions and an explicit result type.
//
// - A parameter definition owns its default literal; the query of a cursor variable is not owned, and
//   the definition holds its use lock only while FCursorSelectLocked is set (the cursor statements set
//   it), ending the use when it goes.
// - Equals compares what makes two definitions interchangeable in a routine's signature: names, character
//   sets, code pages, collations and locales take no part, except that two cursor variables of one name
//   over identical queries are equal whatever their other fields.
// - A routine function owns its parameter list, which is filled while the function is built and stays
//   unchanged afterwards; GetParm outside the list raises "List index out of bounds (%d)".
//
// No locks: definitions are read-only once built, except the cursor fields, which the cursor statements
// change under the use lock of the compiled text.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/sql/tree/sql_field_ref.h"
#include "engine/sql/tree/sql_locals.h"

namespace kr {

class TkrSqlLiteral;
class TkrSqlSELECT;
class TkrSqlTableProxy;

enum TkrSqlNullBehavior : uint8_t { nbNone, nbNullOnNull, nbCalledWithNulls };
// In order of privilege.
enum TkrSqlAccessIndicator : uint8_t { saNoSQL, saContainsSQL, saReadsData, saModifiesData };
// What DROP ROUTINE looks for.
enum TkrSqlRoutineType : uint8_t { rtAny, rtProcedure, rtFunction };

// One byte per field. The all-zero record is nbNone, saNoSQL, false, false; a CREATE statement that names
// no characteristic holds Defaults().
struct TkrSqlRoutineCharacteristics {
    TkrSqlNullBehavior NullBehavior = nbNone;
    TkrSqlAccessIndicator SqlAccess = saNoSQL;
    bool IsCLR = false;
    bool IsDeterministic = false;

    static constexpr TkrSqlRoutineCharacteristics Defaults() noexcept {
        return {nbNone, saContainsSQL, false, false};
    }
    bool operator==(const TkrSqlRoutineCharacteristics&) const = default;
};
static_assert(sizeof(TkrSqlRoutineCharacteristics) == 4);

// A routine parameter, local variable or cursor variable as a routine declares it. The context reads it
// as a TkrSqlParmDef, whose default value is the default literal's value.
class TkrSqlRoutineParmDef : public TkrSqlParmDef {
  public:
    // Takes ownership of aDefaultValue (a literal node, may be nullptr).
    TkrSqlRoutineParmDef(std::u16string aName, TkrFieldType aDataType, int32_t aDecimals, int32_t aSize,
                         std::u16string aCharacterSet, int32_t aCodePage, std::u16string aCollationName,
                         int32_t aLocale, TkrSqlParmMode aMode, TkrSqlDefaultType aDefaultType,
                         std::unique_ptr<TkrSqlLiteral> aDefaultValue);
    // A cursor variable: the name and its query; every other field zero.
    TkrSqlRoutineParmDef(std::u16string aName, TkrSqlSELECT* aCursorSelect);
    // Ends the use of the cursor query when the definition holds it.
    ~TkrSqlRoutineParmDef() override;
    TkrSqlRoutineParmDef(const TkrSqlRoutineParmDef&) = delete;
    TkrSqlRoutineParmDef& operator=(const TkrSqlRoutineParmDef&) = delete;

    const std::u16string& NameStr() const noexcept { return FNameStr; }
    TkrFieldType DataType() const noexcept { return FDataType; }
    int32_t Decimals() const noexcept { return FDecimals; }
    int32_t Size() const noexcept { return FSize; }
    TkrSqlDefaultType DefaultType() const noexcept { return FDefaultType; }
    TkrSqlLiteral* DefaultValue() const noexcept { return FDefaultLiteral.get(); }
    TkrSqlSELECT* CursorSelect() const noexcept { return FCursorSelect; }
    bool CursorSelectLocked() const noexcept { return FCursorSelectLocked; }
    // The definition takes (true) or gives up (false) the use lock of the cursor query.
    void SetCursorSelectLocked(bool aValue);
    // Points a cursor variable at the query of the DECLARE that runs for it (the present query's use
    // lock is given up first).
    void SetCursorSelect(TkrSqlSELECT* aSelect) {
        if (aSelect == FCursorSelect) return;
        SetCursorSelectLocked(false);
        FCursorSelect = aSelect;
    }
    // The open result of a cursor variable; set and freed by the cursor statements.
    TkrSqlTableProxy* CursorTable = nullptr;

    // Everything but the cursor fields; the default literal is cloned (without parent).
    std::unique_ptr<TkrSqlRoutineParmDef> Clone() const;
    bool Equals(const TkrSqlRoutineParmDef& aOther) const;
    // The cursor query's Simplify; false without one.
    bool Simplify(TkrSqlContext* aContext);
    // The name.
    std::u16string ToString() const override { return FNameStr; }

  private:
    std::unique_ptr<TkrSqlLiteral> FDefaultLiteral;
    TkrSqlSELECT* FCursorSelect = nullptr;
    bool FCursorSelectLocked = false;
};

// A function with declared parameters and a result type of its own (stored functions, and the plug-in
// functions that describe their parameters).
class TkrSqlRoutineFunc : public TkrSqlAbstractFunc {
    KR_SQL_NODE_CLASS(TkrSqlRoutineFunc, TkrSqlAbstractFunc)

    explicit TkrSqlRoutineFunc(TkrSqlNode* aParent) : TkrSqlAbstractFunc(aParent) {}
    ~TkrSqlRoutineFunc() override;

    // The number of parameter definitions.
    int32_t ArgumentCount() const override { return ParmCount(); }
    TkrFieldType GetReturnType() const override { return FReturnType; }
    int32_t GetReturnSize() const override { return FReturnSize; }

    TkrSqlRoutineParmDef* AddParm(std::unique_ptr<TkrSqlRoutineParmDef> aParm);
    // The parameter at a 0-based index ("List index out of bounds (%d)" outside the list).
    TkrSqlRoutineParmDef& GetParm(int32_t aIndex) const;
    int32_t ParmCount() const noexcept { return static_cast<int32_t>(FParmList.size()); }
    void SetReturnType(TkrFieldType aDataType, int32_t aDecimalPlaces, int32_t aSize,
                       std::u16string aCharacterSet, int32_t aCodePage, std::u16string aCollationName,
                       int32_t aLocale);
    TkrFieldType ReturnType2() const noexcept { return FReturnType; }
    int32_t ReturnDecimals() const noexcept { return FReturnDecimals; }
    const std::u16string& ReturnCharacterSet() const noexcept { return FReturnCharacterSet; }
    int32_t ReturnCodePage() const noexcept { return FReturnCodePage; }
    const std::u16string& ReturnCollationName() const noexcept { return FReturnCollationName; }
    int32_t ReturnLocale() const noexcept { return FReturnLocale; }

  protected:
    void ClearParms() noexcept { FParmList.clear(); }
    // The routine part of Assign: name, description, result type and cloned parameters.
    void AssignRoutine(const TkrSqlRoutineFunc& aSource);
    // Same result type and equal parameters in order.
    bool RoutineEquals(const TkrSqlRoutineFunc& aOther) const;

    TkrFieldType FReturnType{};
    int32_t FReturnSize = 0;

  private:
    std::u16string FReturnCharacterSet;
    int32_t FReturnCodePage = 0;
    std::u16string FReturnCollationName;
    int32_t FReturnLocale = 0;
    std::vector<std::unique_ptr<TkrSqlRoutineParmDef>> FParmList;
};

}  // namespace kr
