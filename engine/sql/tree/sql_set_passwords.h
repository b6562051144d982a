#pragma once
// SET PASSWORDS: replaces, extends or shrinks the password list of the session, through which encrypted
// tables open. The statement acts when the text is prepared (ExecuteDirect, for the SET PASSWORDS
// statements at the head of a text) and when the text is bound (Bind); executing it does nothing more.
//
// Passwords are secrets: the statement's text shows each as '***', the node's copies are wiped when they
// are dropped, and a refusal of the session (9986, 10009, 8712 ...) is reported, never dropped.
//
// Also here: the name checks of CREATE LOCAL / GLOBAL TEMPORARY TABLE.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sql/tree/sql_root_node.h"

namespace kr {

class TkrSqlAbstractDatabase;
class TkrAbstractSession;
struct TTokenRecord;

enum TkrSqlSetPasswordsMode : uint8_t { spRemoveAll, spAddList, spRemoveList, spReplaceWithList };

class TkrSqlSetPasswords : public TkrSqlRootNode {
    KR_SQL_NODE_CLASS(TkrSqlSetPasswords, TkrSqlRootNode)

    explicit TkrSqlSetPasswords(TkrSqlNode* aParent) : TkrSqlRootNode(aParent) {}
    ~TkrSqlSetPasswords() override;

    TkrSqlSetPasswordsMode Mode() const noexcept { return FMode; }
    void SetMode(TkrSqlSetPasswordsMode aMode) noexcept { FMode = aMode; }
    // A string literal token: its text without the enclosing quotes, doubled quotes made single.
    void AddPassword(const TTokenRecord* aToken);
    void AddPassword(std::u16string_view aPassword);
    const std::vector<std::u16string>& Passwords() const noexcept { return FPasswordList; }
    // Wipes and drops the passwords.
    void Clear() noexcept;

    // Applies the statement to the session of aDatabase; answers the first refusal's code (0 when all
    // passed).
    uint32_t ExecuteDirect(TkrSqlAbstractDatabase* aDatabase);
    // Applies the statement again to the session of the statement's database (the statements at the head
    // of a text were applied while it was prepared): a password already added or already removed is the
    // state asked for; any other refusal raises its code.
    void Bind(bool aPrebinding, TkrSqlContext* aContext) override;
    uint32_t Execute(TkrSqlContext*, bool, TkrAbstractCursor*&, int32_t&, int32_t&) override { return 0; }
    bool Simplify(TkrSqlContext*) override { return false; }
    bool RefersTo(std::u16string_view) override { return false; }
    bool RefersTo2(std::u16string_view, std::u16string_view) override { return false; }
    void Unbind() override {}
    void Traverse(const TkrSqlCallback&, void*, bool) override {}

    void Assign(const TkrSqlNode& aSource) override;
    // Same class, same mode and the same passwords in the same order (case-sensitive).
    bool Equals(const TkrSqlNode& aNode) const override;
    // "SET PASSWORDS", then " ADD" or " REMOVE" and one '***' per password.
    std::u16string ToString() const override;
    // int32 mode, int32 password count, each password as a long string.
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;

  private:
    uint32_t Apply(TkrAbstractSession& aSession, bool aAgain);

    TkrSqlSetPasswordsMode FMode = spRemoveAll;
    std::vector<std::u16string> FPasswordList;
};

// The name of a local temporary table (enclosing quotes ignored) must start with "#": "The name of a local
// temporary table must start with either a # or a ## prefix" otherwise.
void CheckLocalTempTableName(const TTokenRecord* aName);
// The name of a global temporary table must start with "###": "The name of a global temporary table must
// start with a ### prefix" otherwise.
void CheckGlobalTempTableName(const TTokenRecord* aName);

}  // namespace kr
