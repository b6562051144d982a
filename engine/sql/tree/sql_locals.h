#pragma once
// Definitions of routine parameters and local variables (DECLARE), as the execution context keeps them:
// name, data type, size, decimals, character set, code page, collation, locale, mode and default. The
// default of kind dtLiteral is the literal's value, taken when the definition is built (a literal is a
// constant).
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/dictionary/field_types.h"
#include "engine/foundation/objects.h"
#include "engine/sql/tree/sql_default_type.h"
#include "platform/variant.h"

namespace kr {

enum TkrSqlParmMode : uint8_t { pmIn, pmOut, pmInOut };

class TkrSqlParmDef : public TkrObject {
  public:
    TkrSqlParmDef(std::u16string aName, TkrFieldType aDataType, int32_t aSize, int32_t aDecimals,
                  std::u16string aCharacterSet, int32_t aCodePage, std::u16string aCollationName,
                  int32_t aLocale, TkrSqlParmMode aMode, TkrSqlDefaultType aDefaultType,
                  os::Variant aDefaultValue)
        : FNameStr(std::move(aName)),
          FDataType(aDataType),
          FSize(aSize),
          FDecimals(aDecimals),
          FCharacterSet(std::move(aCharacterSet)),
          FCodePage(aCodePage),
          FCollationName(std::move(aCollationName)),
          FLocale(aLocale),
          FMode(aMode),
          FDefaultType(aDefaultType),
          FDefaultValue(std::move(aDefaultValue)) {}
    ~TkrSqlParmDef() override = default;
    // The definitions the context creates itself answer true (they are freed with the context).
    virtual bool IsInternal() const noexcept { return false; }

    std::u16string FNameStr;
    TkrFieldType FDataType;
    int32_t FSize;
    int32_t FDecimals;
    std::u16string FCharacterSet;
    int32_t FCodePage;
    std::u16string FCollationName;
    int32_t FLocale;
    TkrSqlParmMode FMode;
    TkrSqlDefaultType FDefaultType;
    os::Variant FDefaultValue;  // the default literal's value for dtLiteral
};

class TkrSqlParmDefInternal final : public TkrSqlParmDef {
  public:
    using TkrSqlParmDef::TkrSqlParmDef;
    bool IsInternal() const noexcept override { return true; }
};

// The locals a caller declares: names with their definitions (not owned by the context).
using TkrSqlLocalList = std::vector<std::pair<std::u16string, TkrSqlParmDef*>>;

class TkrSqlNode;

// A node that declares locals (DECLARE): the collection below asks it for its definitions.
class TkrSqlLocalDeclarer {
  public:
    virtual int32_t DeclaredLocalCount() const = 0;
    virtual TkrSqlParmDef& DeclaredLocal(int32_t aIndex) const = 0;

  protected:
    ~TkrSqlLocalDeclarer() = default;
};

// The locals of a whole compiled tree, as every owner of a tree defines them for an execution: aList
// (a routine's parameters, entered first), then the locals of every declaring node met walking the tree
// from aRoot depth-first, every node before its children, whatever the nesting. The result is sorted by
// name (ASCII letters without regard to case); a name already present is skipped, so the first
// declaration wins.
TkrSqlLocalList krCollectSqlLocals(TkrSqlNode& aRoot, TkrSqlLocalList aList = {});

}  // namespace kr
