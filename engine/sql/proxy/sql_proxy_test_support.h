#pragma once
// Test support of the proxy folder: the SQL fixture with a database proxy, tables built through the
// proxy's CreateTable, and rows written straight through a table proxy's cursor.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/dictionary/data_layer_types.h"
#include "engine/server/server_base_cursor.h"
#include "engine/server/sql_engine_classes.h"
#include "engine/sql/proxy/sql_database_proxy.h"
#include "engine/sql/proxy/sql_field_defs.h"
#include "engine/sql/proxy/sql_field_proxy.h"
#include "engine/sql/proxy/sql_foreign_key.h"
#include "engine/sql/proxy/sql_table_creation.h"
#include "engine/sql/proxy/sql_table_proxy.h"
#include "engine/sql/sql_test_support.h"
#include "engine/sql/tree/sql_node.h"
#include "platform/text.h"

namespace kr::test_sql {

// A column for CreateTable.
struct Column {
    std::u16string Name;
    TkrFieldType Type;
    int32_t Units = 0;
    int32_t Decimals = 0;
};

class ProxyFixture : public SqlEngineFixture {
  protected:
    ProxyFixture() { Proxy = krAcquireDatabaseProxy(Db, 2048, dmDisabled); }
    ~ProxyFixture() override { Proxy.reset(); }

    static std::unique_ptr<TkrSqlFieldDefList> Defs(const std::vector<Column>& aColumns) {
        auto defs = std::make_unique<TkrSqlFieldDefList>();
        for (const Column& column : aColumns) {
            TkrSqlFieldDefArgs args;
            args.aName = column.Name;
            args.aType = column.Type;
            args.aUnit = column.Units;
            args.aDec = column.Decimals;
            defs->AddField(args);
        }
        return defs;
    }
    // A table of the columns with the index list given (see CreateTable).
    void Create(std::u16string_view aName, const std::vector<Column>& aColumns,
                const std::vector<int32_t>& aIndexes = {},
                const std::vector<TkrSqlCheckConstraintDef>& aChecks = {},
                const std::vector<const TkrSqlForeignKeyConstraint*>& aForeignKeys = {}) {
        TkrSqlTableCreateOptions options;
        Proxy->CreateTable(nullptr, aName, *Defs(aColumns), aIndexes, options, aForeignKeys, aChecks, {});
    }
    std::unique_ptr<TkrSqlTableProxy> Open(std::u16string_view aName, TkrSqlOpenmode aMode = somWriteShared) {
        return Proxy->TableByName(nullptr, u"", aName, u"", aMode, true, u"");
    }
    // Inserts one row of values (in field order) through the proxy's cursor.
    static void Insert(TkrSqlTableProxy& aTable, const std::vector<os::Variant>& aValues) {
        aTable.NullRecord();
        for (size_t i = 0; i < aValues.size(); ++i)
            aTable.FieldC(static_cast<int32_t>(i))->SetValue(aValues[i]);
        ASSERT_EQ(aTable.Cursor()->sbcRecordInsert(krltNoLock, krAllInsertOptions, aTable.RecordBuffer()), 0u)
            << os::Utf16ToUtf8(ThreadErrorText());
    }
    // Every row of the active index, each field as text ("<null>" for NULL), fields joined by ','.
    static std::vector<std::string> Rows(TkrSqlTableProxy& aTable) {
        std::vector<std::string> rows;
        for (bool more = aTable.First(); more; more = aTable.Next()) rows.push_back(Row(aTable));
        return rows;
    }
    static std::string Row(TkrSqlTableProxy& aTable) {
        std::string row;
        for (int32_t i = 0; i < aTable.FieldCount(); ++i) {
            const os::Variant value = aTable.FieldC(i)->GetValue();
            if (i > 0) row += ",";
            row += value.IsEmptyOrNull() ? "<null>" : os::Utf16ToUtf8(value.AsString());
        }
        return row;
    }

    TkrSqlDatabaseProxyRef Proxy;
};

// The message of the exception aAction raises; "(nothing raised)" when it raises none.
template <class Action>
std::u16string RaisedMessage(Action&& aAction) {
    try {
        aAction();
    } catch (const EkrBaseException& e) {
        return e.GetProcessedErrorString();
    } catch (const os::Exception& e) {
        return e.Message();
    }
    return u"(nothing raised)";
}

template <class Action>
uint32_t RaisedCode(Action&& aAction) {
    try {
        aAction();
    } catch (const EkrBaseException& e) {
        return e.GetErrorCode();
    }
    return 0;
}

}  // namespace kr::test_sql
