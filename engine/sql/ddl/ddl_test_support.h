#pragma once
// Test support of the data-definition tests: SQL text compiled and run as one block on the proxy
// fixture's database.
#include <memory>
#include <string>
#include <vector>

#include "engine/dictionary/validation_engines.h"
#include "engine/sql/builder/sql_builder.h"
#include "engine/sql/ddl/ddl_catalog_references.h"
#include "engine/sql/proxy/sql_proxy_test_support.h"
#include "engine/sql/stmt/sql_filter_check.h"
#include "engine/sql/tree/sql_context.h"

namespace kr::test_sql {

// A catalog of stored objects held as rows the test writes: kind, object, table, column (empty: the
// table as a whole), and trigger rows (name, target). It counts its lock and the triggers it deleted.
class TestCatalog : public TkrSqlCatalogReferences {
  public:
    struct Reference {
        TkrSqlStoredObjectKind Kind;
        std::u16string Name, Table, Column;
    };
    std::vector<Reference> References;
    std::vector<std::pair<std::u16string, std::u16string>> Triggers;
    int Locked = 0;

    void Lock() override { ++Locked; }
    void Unlock() override { --Locked; }
    bool AnyRefersTo(TkrSqlStoredObjectKind aKind, std::u16string_view aTable, std::u16string_view aColumn,
                     std::u16string& aName) override {
        EXPECT_GT(Locked, 0);
        for (const Reference& r : References)
            if (r.Kind == aKind && os::CaseFoldEquals(r.Table, aTable) &&
                (aColumn.empty() || os::CaseFoldEquals(r.Column, aColumn))) {
                aName = r.Name;
                return true;
            }
        return false;
    }
    std::vector<std::u16string> TriggerListByTarget(std::u16string_view aTable) override {
        EXPECT_GT(Locked, 0);
        std::vector<std::u16string> names;
        for (const auto& [name, target] : Triggers)
            if (os::CaseFoldEquals(target, aTable)) names.push_back(name);
        return names;
    }
    void DeleteTrigger(std::u16string_view aName) override {
        std::erase_if(Triggers, [&](const auto& aRow) { return aRow.first == aName; });
    }
};

// A CHECK statement class for a scope: the SQL engine's own, plugged in when none is.
class EngineCheckStatements {
  public:
    EngineCheckStatements() : fTaken(krSqlCheckStatementClass() == nullptr) {
        if (fTaken) krInstallSqlFilterAndCheckStatements();
    }
    ~EngineCheckStatements() {
        if (fTaken) krRemoveSqlFilterAndCheckStatements();
    }
    EngineCheckStatements(const EngineCheckStatements&) = delete;
    EngineCheckStatements& operator=(const EngineCheckStatements&) = delete;

  private:
    const bool fTaken;
};

class DdlFixture : public ProxyFixture {
  protected:
    // The first statement of a compiled text (the text stays with the fixture).
    template <class Node>
    Node& Compiled(std::u16string_view aText) {
        Texts.push_back(krCompileSql(aText));
        TkrSqlRootNode* statement = Texts.back()->Block().Statement(0);
        EXPECT_TRUE(statement->Is<Node>()) << os::Utf16ToUtf8(aText);
        return static_cast<Node&>(*statement);
    }
    // Compiles and runs aText; the message it raised, "(nothing raised)" when none.
    std::u16string Run(std::u16string_view aText) {
        return RaisedMessage([&] { Execute(aText); });
    }
    uint32_t RunCode(std::u16string_view aText) {
        return RaisedCode([&] { Execute(aText); });
    }
    // The block's answer (a statement may answer a failure code instead of raising).
    uint32_t Execute(std::u16string_view aText) {
        auto compiled = krCompileSql(aText);
        TkrSqlBlock& block = compiled->Block();
        TkrAbstractStatement* owner = NewStatement();
        block.SetOwnerStatement(owner, Proxy.get());
        block.SetDatabase(Proxy.get());
        struct Free {
            TkrAbstractStatement* S;
            ~Free() { S->Free(); }
        } freeOwner{owner};
        TkrSqlContext context(Proxy.get(), os::Now(), nullptr);
        TkrAbstractCursor* cursor = nullptr;
        int32_t read = 0, affected = 0;
        return block.Execute(&context, false, cursor, read, affected);
    }
    // Runs one statement node on the fixture's proxy; its result code.
    uint32_t ExecuteNode(TkrSqlRootNode& aNode) {
        aNode.SetDatabase(Proxy.get());
        TkrAbstractCursor* cursor = nullptr;
        int32_t read = 0, affected = 0;
        return aNode.Execute(nullptr, false, cursor, read, affected);
    }
    // The names of a table's indexes, the default one marked with '*'.
    std::vector<std::u16string> Indexes(std::u16string_view aTable) {
        auto table = Open(aTable);
        std::vector<std::u16string> names;
        const std::u16string defaultIndex = table->DefaultIndex();
        for (int32_t i = 0; i < table->IndexCount(); ++i) {
            const std::u16string name = table->IndexName(i);
            names.push_back(name == defaultIndex ? u"*" + name : name);
        }
        return names;
    }
    std::vector<std::unique_ptr<TkrSqlCompiledText>> Texts;
};

}  // namespace kr::test_sql
