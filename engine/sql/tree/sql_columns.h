#pragma once
// Named-column nodes and the result column list of statements.
//
// A name is held either as a token of the SQL text (as written) or, once changed or read from a stream,
// as a string (TkrSqlName): reading answers the token's text without enclosing quotes while a token is
// held, else the string; writing keeps the token unless the new value differs from what reading answers.
// A node that holds tokens relies on its statement keeping the token list alive.
//
// - TkrSqlColumn: a plain column name in the column lists of constraints and data definition.
// - TkrSqlBaseColumn: a table and field name, the base of the GROUP BY and ORDER BY column nodes.
// - TkrSqlColumnDefiner / TkrSqlInsertItem: one target column of INSERT, which defines a result column.
// - TkrColumn / TkrColumnList: the result columns of a statement (name or token, info, hidden flag).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dictionary/ascii_names.h"
#include "engine/sql/parser/token_list.h"
#include "engine/sql/tree/sql_node.h"

namespace kr {

// True when the texts are equal ignoring the case of ASCII letters.
inline bool krSameTextAscii(std::u16string_view aA, std::u16string_view aB) noexcept {
    if (aA.size() != aB.size()) return false;
    for (size_t i = 0; i < aA.size(); ++i)
        if (krAsciiUpper(aA[i]) != krAsciiUpper(aB[i])) return false;
    return true;
}

class TkrSqlName {
  public:
    const TTokenRecord* Token() const noexcept { return fToken; }
    void SetToken(const TTokenRecord* aToken) noexcept { fToken = aToken; }
    // The token's text without enclosing quotes while a token is held, else the string.
    std::u16string Get() const;
    // What Get answers, without a copy; valid while the token's text or the string lives unchanged.
    std::u16string_view View() const noexcept {
        return fToken != nullptr
                   ? RemoveEnclosingQuotes(std::u16string_view(fToken->BufferStart, fToken->Len2))
                   : std::u16string_view(fStr);
    }
    // Keeps the token when aValue equals what Get answers; else drops it and keeps aValue.
    void Set(std::u16string_view aValue);
    // " at line %d, pos %d" of the token; empty without token.
    std::u16string Location() const;

  private:
    const TTokenRecord* fToken = nullptr;
    std::u16string fStr;
};

class TkrSqlColumn : public TkrSqlNode {
    KR_SQL_NODE_CLASS(TkrSqlColumn, TkrSqlNode)

    explicit TkrSqlColumn(TkrSqlNode* aParent) : TkrSqlNode(aParent) {}

    const TTokenRecord* ColumnName() const noexcept { return FColumnName.Token(); }
    void SetColumnName(const TTokenRecord* aToken) noexcept { FColumnName.SetToken(aToken); }
    std::u16string ColumnNameStr() const { return FColumnName.Get(); }
    void SetColumnNameStr(std::u16string_view aName) { FColumnName.Set(aName); }

    void Assign(const TkrSqlNode& aSource) override;
    // A TkrSqlColumn of the same name (case-insensitive).
    bool Equals(const TkrSqlNode& aNode) const override;
    // The name as one long string.
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    // " " + name, the name in double quotes when it holds a blank or is a reserved word.
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;

  private:
    TkrSqlName FColumnName;
};

class TkrSqlBaseColumn : public TkrSqlNode {
    KR_SQL_NODE_CLASS(TkrSqlBaseColumn, TkrSqlNode)

    explicit TkrSqlBaseColumn(TkrSqlNode* aParent) : TkrSqlNode(aParent) {}

    const TTokenRecord* FieldName() const noexcept { return FFieldName.Token(); }
    void SetFieldName(const TTokenRecord* aToken) noexcept { FFieldName.SetToken(aToken); }
    std::u16string FieldNameStr() const { return FFieldName.Get(); }
    void SetFieldNameStr(std::u16string_view aName) { FFieldName.Set(aName); }
    const TTokenRecord* TableName() const noexcept { return FTableName.Token(); }
    void SetTableName(const TTokenRecord* aToken) noexcept { FTableName.SetToken(aToken); }
    std::u16string TableNameStr() const { return FTableName.Get(); }
    void SetTableNameStr(std::u16string_view aName) { FTableName.Set(aName); }
    // The location text of the field token; empty without token.
    std::u16string FieldNameLoc() const { return FFieldName.Location(); }

    // Table name, then field name, each as a long string.
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;

  protected:
    // Copies both names (tokens and strings); for the Assign of derived classes.
    void AssignNames(const TkrSqlBaseColumn& aSource);

  private:
    TkrSqlName FFieldName;
    TkrSqlName FTableName;
};

class TkrColumnList;

class TkrSqlColumnDefiner : public TkrSqlNode {
    KR_SQL_NODE_CLASS(TkrSqlColumnDefiner, TkrSqlNode)

    using TkrSqlNode::TkrSqlNode;
    // Adds the column this node defines to the columns of its statement.
    virtual void AddColumnDef(TkrColumnList& aTargetColumns) = 0;
};

class TkrSqlInsertItem : public TkrSqlColumnDefiner {
    KR_SQL_NODE_CLASS(TkrSqlInsertItem, TkrSqlColumnDefiner)

    explicit TkrSqlInsertItem(TkrSqlNode* aParent) : TkrSqlColumnDefiner(aParent) {}

    const TTokenRecord* ColumnName() const noexcept { return FColumnName.Token(); }
    void SetColumnName(const TTokenRecord* aToken) noexcept { FColumnName.SetToken(aToken); }
    std::u16string ColumnNameStr() const { return FColumnName.Get(); }
    void SetColumnNameStr(std::u16string_view aName) { FColumnName.Set(aName); }

    // A column named ColumnNameStr without info.
    void AddColumnDef(TkrColumnList& aTargetColumns) override;
    void Assign(const TkrSqlNode& aSource) override;
    // A TkrSqlInsertItem of the same name (ASCII letters in any case).
    bool Equals(const TkrSqlNode& aNode) const override;
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    // The name, without leading blank.
    std::u16string ToString() const override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;

  private:
    TkrSqlName FColumnName;
};

// One result column: a name (or the token it was written as), an info object and the hidden flag. A
// hidden column owns its info.
class TkrColumn : public TkrObject {
  public:
    TkrColumn(const TTokenRecord* aToken, TkrObject* aInfo) : FToken(aToken), FInfo(aInfo) {}
    ~TkrColumn() override;

    // FName when set, else the token's text without quotes, else empty.
    std::u16string Name() const;
    void SetName(std::u16string_view aName) { FName = aName; }
    TkrObject* Info() const noexcept { return FInfo; }
    const TTokenRecord* Token() const noexcept { return FToken; }
    bool Hidden() const noexcept { return FHidden; }
    // The token's location text; empty without token.
    std::u16string Location() const;
    bool HasLocation() const noexcept { return FToken != nullptr; }

  private:
    friend class TkrColumnList;
    std::u16string FName;
    const TTokenRecord* FToken;
    TkrObject* FInfo;
    bool FHidden = false;
};

class TkrColumnList : public TkrObject {
  public:
    TkrColumnList() = default;
    ~TkrColumnList() override { Clear(); }

    // Frees every column (and the info of hidden columns).
    void Clear() noexcept;
    TkrColumn& AddColumn(const TTokenRecord* aToken, TkrObject* aInfo);
    TkrColumn& AddColumn(std::u16string_view aName, TkrObject* aInfo);
    // Always a hidden column, which takes over aInfo.
    TkrColumn& AddColumn(std::u16string_view aName, std::unique_ptr<TkrObject> aInfo, bool aHidden);
    // The first column whose name equals aSearch (ASCII letters in any case), -1 when none.
    int32_t IndexOf(std::u16string_view aSearch) const;
    bool Exists(std::u16string_view aSearch) const { return IndexOf(aSearch) >= 0; }
    TkrColumn& GetColumn(int32_t aIndex) const;
    int32_t Count() const noexcept { return static_cast<int32_t>(FList.size()); }

  private:
    std::vector<std::unique_ptr<TkrColumn>> FList;
};

}  // namespace kr
