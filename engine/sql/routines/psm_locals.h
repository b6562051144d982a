#pragma once
// Local variables of procedural SQL: DECLARE (TkrSqlDECLAREStatement) and SET (TkrSqlSETStatement).
//
// A DECLARE holds the definitions of its locals (or of one cursor with its query); executing it defines
// nothing, because the owner of the compiled tree collects the locals of every DECLARE of the tree
// (krCollectSqlLocals) and defines them, each with its default, in the context of every execution. Running
// a cursor declaration hands its query to the cursor's definition in the context.
//
// SET assigns NULL, the local's default or the value of an expression to a local (or a routine
// parameter), or NULL or a value to a column that an enclosing statement exposes under a row alias
// (alias.column). A character value is checked against the declared size, trailing blanks disregarded
// ("Source string data is too wide (%d) for the target field (%d)"); a failed SET leaves the variable
// unchanged. Errors (EkrSqlPSMException unless noted): "Could not resolve "%s"" for an unknown local with
// an expression, the context's "Error in TkrSqlContext.SetValue - local variable %s not found" with NULL
// or DEFAULT, "DEFAULT cannot be used in this context" for alias.column = DEFAULT, "Cannot bind field in
// %s" when the alias column cannot be bound, "You cannot directly assign an expression of type TIME to a
// variable of type TIMESTAMP".
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/sql/routines/routine_model.h"
#include "engine/sql/tree/sql_columns.h"
#include "engine/sql/tree/sql_root_node.h"

namespace kr {

class TkrSqlCondExp;
class TkrSqlLiteral;
class TkrSqlSELECT;

class TkrSqlDECLAREStatement : public TkrSqlRootNode, public TkrSqlLocalDeclarer {
    KR_SQL_NODE_CLASS(TkrSqlDECLAREStatement, TkrSqlRootNode)

    explicit TkrSqlDECLAREStatement(TkrSqlNode* aParent);
    ~TkrSqlDECLAREStatement() override;

    // A local of mode pmInOut; the definition owns aDefaultValue.
    TkrSqlRoutineParmDef& AddLocal(std::u16string aParamName, TkrFieldType aDataType, int32_t aDecimalPlaces,
                                   int32_t aSize, std::u16string aCharacterSet, int32_t aCodePage,
                                   std::u16string aCollationName, int32_t aLocale,
                                   TkrSqlDefaultType aDefaultType,
                                   std::unique_ptr<TkrSqlLiteral> aDefaultValue);
    // A cursor local over aCursorSelect (not owned by the definition).
    TkrSqlRoutineParmDef& AddLocal(std::u16string aParamName, TkrSqlSELECT* aCursorSelect);
    // One local per name token (quotes stripped), each with its own copy of aDefaultValue. With a cursor
    // query the single name becomes the cursor local; more than one name raises "DECLARE CURSOR must have
    // only one local name".
    void AddLocals(const std::vector<const TTokenRecord*>& aParmNames, TkrFieldType aDataType,
                   int32_t aDecimalPlaces, int32_t aSize, std::u16string_view aCharacterSet,
                   int32_t aCodePage, std::u16string_view aCollationName, int32_t aLocale,
                   TkrSqlDefaultType aDefaultType, std::unique_ptr<TkrSqlLiteral> aDefaultValue);
    // The query of a cursor declaration (owned by the statement); nullptr for variables.
    void SetCursorSelect(std::unique_ptr<TkrSqlSELECT> aSelect);
    TkrSqlSELECT* CursorSelect() const noexcept { return FCursorSelect.get(); }
    TkrSqlRoutineParmDef& GetLocal(int32_t aIndex) const;
    int32_t LocalCount() const noexcept { return static_cast<int32_t>(FLocalList.size()); }
    // The nearest enclosing CREATE FUNCTION (cached); "DECLARE may not appear in a non-function block"
    // without one.
    TkrSqlNode* OwnerFunction();
    // Frees the definitions and the cursor query.
    void Clear() noexcept;

    // TkrSqlLocalDeclarer
    int32_t DeclaredLocalCount() const override { return LocalCount(); }
    TkrSqlParmDef& DeclaredLocal(int32_t aIndex) const override { return GetLocal(aIndex); }
    const TkrSqlLocalDeclarer* LocalDeclarer() const noexcept override { return this; }

    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    void Bind(bool aPrebinding, TkrSqlContext* aContext) override;
    bool Simplify(TkrSqlContext* aContext) override;
    bool RefersTo(std::u16string_view aTableName) override;
    bool RefersTo2(std::u16string_view aTableName, std::u16string_view aColumnName) override;
    void Unbind() override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
    // "DECLARE " and the names joined by ", ".
    std::u16string ToString() const override;
    // Marker -3, the count, then per local: name, type, decimals, size, character set, collation, locale,
    // code page, default kind, the optional default literal and the optional cursor query. Also reads the
    // older forms (a count without marker, and -2 with one cursor query after the list).
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    // Nothing for variables; a cursor declaration unbinds its query and gives it to the cursor's definition
    // in the context.
    uint32_t Execute(TkrSqlContext* aContext, bool aLiveResult, TkrAbstractCursor*& aCursor,
                     int32_t& aRecordsRead, int32_t& aRowsAffected) override;

  private:
    std::vector<std::unique_ptr<TkrSqlRoutineParmDef>> FLocalList;
    TkrSqlNode* FOwnerFunction = nullptr;
    std::unique_ptr<TkrSqlSELECT> FCursorSelect;
};

enum TkrSqlValueSourceType : int32_t { vstNull = 0, vstDefault = 1, vstExpression = 2 };

class TkrSqlSETStatement : public TkrSqlRootNode {
    KR_SQL_NODE_CLASS(TkrSqlSETStatement, TkrSqlRootNode)

    explicit TkrSqlSETStatement(TkrSqlNode* aParent);
    ~TkrSqlSETStatement() override;

    bool IsNew = false;  // the target is alias.column
    TkrSqlValueSourceType ValueSourceType = vstNull;

    std::u16string TargetStr() const { return FTarget.Get(); }
    void SetTarget(const TTokenRecord* aToken) noexcept { FTarget.SetToken(aToken); }
    void SetTargetStr(std::u16string_view aText) { FTarget.Set(aText); }
    std::u16string TargetAliasStr() const { return FTargetAlias.Get(); }
    void SetTargetAlias(const TTokenRecord* aToken) noexcept { FTargetAlias.SetToken(aToken); }
    void SetTargetAliasStr(std::u16string_view aText) { FTargetAlias.Set(aText); }
    // " at line %d, pos %d" of the target token; empty without one.
    std::u16string TargetLoc() const { return FTarget.Location(); }
    TkrSqlCondExp* Source() const noexcept { return FSource.get(); }
    // The value expression; the kind becomes vstExpression (vstNull for nullptr).
    void SetSource(std::unique_ptr<TkrSqlCondExp> aSource);

    void Assign(const TkrSqlNode& aSource) override;
    bool Equals(const TkrSqlNode& aNode) const override;
    // Outside prebinding: the TIME check against a local declared TIMESTAMP.
    void Bind(bool aPrebinding, TkrSqlContext* aContext) override;
    bool Simplify(TkrSqlContext* aContext) override;
    bool RefersTo(std::u16string_view aTableName) override;
    bool RefersTo2(std::u16string_view aTableName, std::u16string_view aColumnName) override;
    void Unbind() override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
    // "SET [alias.]target = " and the source's text, or " NULL" without a source.
    std::u16string ToString() const override;
    // Target, value kind, optional source, IsNew, alias (empty when none).
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    uint32_t Execute(TkrSqlContext* aContext, bool aLiveResult, TkrAbstractCursor*& aCursor,
                     int32_t& aRecordsRead, int32_t& aRowsAffected) override;

  private:
    void CheckTimeIntoTimestamp(TkrSqlContext* aContext, const TkrSqlParmDef& aLocal);
    void AssignToColumn(TkrSqlContext* aContext, const os::Variant& aValue);
    void AssignToLocal(TkrSqlContext& aContext);

    TkrSqlName FTarget;
    TkrSqlName FTargetAlias;
    std::unique_ptr<TkrSqlCondExp> FSource;
};

// Enters the storable classes of the procedural statements in the node-class registry (once).
void krRegisterSqlProceduralNodeClasses();

}  // namespace kr
