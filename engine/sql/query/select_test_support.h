#pragma once
// Test support of the query folder's SELECT tests: the proxy fixture with two small tables and SQL text
// compiled and executed on a statement of the fixture's database, its result cursor read through a
// table proxy.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/dictionary/data_dictionary.h"
#include "engine/foundation/memory_stream.h"
#include "engine/server/sql_reply_stream.h"
#include "engine/sql/builder/sql_builder.h"
#include "engine/sql/proxy/sql_proxy_test_support.h"
#include "engine/sql/stmt/sql_statement.h"
#include "engine/sql/tree/psm_stream.h"
#include "engine/sql/tree/sql_context.h"

namespace kr::test_select {

using os::Variant;
using namespace kr::test_sql;

class SelectTest : public ProxyFixture {
  protected:
    SelectTest() { Statement = NewStatement(); }
    ~SelectTest() override {
        if (Statement != nullptr) Statement->Free();
    }

    // t(a INT, b INT, s VARCHAR(4)) with the rows a = 1 .. aRows, b = a % 3, s = "s" + a % 2.
    void FillT(int aRows) {
        Create(u"t", {{u"a", krtInt32}, {u"b", krtInt32}, {u"s", krtNullString, 4}});
        auto t = Open(u"t");
        for (int a = 1; a <= aRows; ++a)
            Insert(*t, {Variant(a), Variant(a % 3), Variant(a % 2 == 0 ? u"s0" : u"s1")});
    }
    // u(a INT, c INT) with the rows (2, 20), (4, 40), (4, 41).
    void FillU() {
        Create(u"u", {{u"a", krtInt32}, {u"c", krtInt32}});
        auto u = Open(u"u");
        for (auto [a, c] : {std::pair{2, 20}, {4, 40}, {4, 41}}) Insert(*u, {Variant(a), Variant(c)});
    }

    // The result of aText, as a proxy over the cursor the execution handed out (freed with it).
    std::unique_ptr<TkrSqlTableProxy> Run(std::u16string_view aText, int32_t* aRecordsRead = nullptr) {
        Compiled = krCompileSql(aText);
        Compiled->Block().SetOwnerStatement(Statement, Proxy.get());
        Compiled->Block().SetDatabase(Proxy.get());
        return RunAgain(aRecordsRead);
    }
    // Executes the text compiled last once more, in a new context.
    std::unique_ptr<TkrSqlTableProxy> RunAgain(int32_t* aRecordsRead = nullptr) {
        TkrSqlBlock& block = Compiled->Block();
        TkrSqlContext context(Proxy.get(), os::Now(), nullptr);
        TkrAbstractCursor* cursor = nullptr;
        int32_t affected = 0;
        int32_t read = 0;
        EXPECT_EQ(block.Execute(&context, false, cursor, affected, read), 0u);
        if (aRecordsRead != nullptr) *aRecordsRead = read;
        if (cursor == nullptr) return nullptr;
        return std::make_unique<TkrSqlTableProxy>(
            nullptr, Proxy.get(), static_cast<TkrSqlAbstractCursor*>(cursor), u"", u"", somReadOnly, false);
    }
    std::vector<std::string> RunRows(std::u16string_view aText) {
        auto result = Run(aText);
        return result ? Rows(*result) : std::vector<std::string>{"(no cursor)"};
    }
    static std::vector<std::string> Names(TkrSqlTableProxy& aTable) {
        std::vector<std::string> names;
        for (int32_t i = 0; i < aTable.FieldCount(); ++i)
            names.push_back(os::Utf16ToUtf8(aTable.FieldC(i)->Name()));
        return names;
    }
    std::string Error(std::u16string_view aText) {
        return os::Utf16ToUtf8(RaisedMessage([&] { Run(aText); }));
    }
    // aNode written as a node stream and read back under aParent.
    static std::unique_ptr<TkrSqlNode> StreamedCopy(const TkrSqlNode& aNode, TkrSqlNode* aParent) {
        TkrMemoryStream stream;
        {
            TkrSqlPSMWriter writer(stream);
            writer.WriteNode(aNode);
        }
        stream.Seek(0, os::SeekOrigin::Beginning);
        TkrSqlPSMReader reader(stream);
        return reader.ReadNode(aParent);
    }

    // One input parameter of type aType holding the aSize bytes at aData.
    static TkrSqlParamList OneParameter(TkrFieldType aType, const void* aData, size_t aSize) {
        TkrSqlParamList params(1);
        params[0].piParamType = krptInput;
        params[0].piDataType = aType;
        params[0].piData.resize(aSize);
        std::memcpy(params[0].piData.data(), aData, aSize);
        return params;
    }

    // aText prepared and executed on a statement of its own as a client runs it, with the reply read
    // back; the cursor and the statement are freed with it.
    // Closes everything and starts the engine again on the same folder.
    void Restart() {
        Compiled.reset();
        Proxy.reset();
        Statement->Free();
        Statement = nullptr;
        Stop();
        Start();
        ASSERT_EQ(Engine->SessionOpen(Session, u"u", u"", u"", 5000), 0u);
        TkrAbstractDatabase* database = nullptr;
        ASSERT_EQ(
            Session->DatabaseOpen(database, u"Path", Text(Dir.Path()), nullptr, omReadWrite, smShared, 5000),
            0u);
        Db = static_cast<TkrServerDatabase*>(database);
        Proxy = krAcquireDatabaseProxy(Db, 2048, dmPersistant);
        Statement = NewStatement();
    }
    struct ClientRun {
        TkrSqlStatement* Statement = nullptr;
        TkrAbstractCursor* Cursor = nullptr;
        TkrDataDictionary Dictionary;
        TkrSqlExecuteReply Reply;
        ~ClientRun() {
            if (Cursor != nullptr) Cursor->Free();
            if (Statement != nullptr) Statement->Free();
        }
    };
    std::unique_ptr<ClientRun> RunAsClient(std::u16string_view aText, TkrOpenMode aMode) {
        auto run = std::make_unique<ClientRun>();
        run->Statement = static_cast<TkrSqlStatement*>(NewStatement());
        TkrMemoryStream prepareReply;
        EXPECT_EQ(run->Statement->Prepare(stQuery, aText, &prepareReply), 0u);
        TkrMemoryStream reply;
        EXPECT_EQ(run->Statement->Exec(run->Cursor, aMode, &reply), 0u);
        if (run->Cursor != nullptr)
            run->Reply = krReadSqlExecuteReply(reply, run->Dictionary, u"result", Session->ClientVersion());
        return run;
    }

    TkrAbstractStatement* Statement = nullptr;
    std::unique_ptr<TkrSqlCompiledText> Compiled;
};

}  // namespace kr::test_select
