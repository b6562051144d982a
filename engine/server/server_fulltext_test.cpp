// Full-text indexed tables on the server: tables built from a dictionary with a full-text descriptor,
// opened through cursors, and their token indices kept by the cursors' record operations.
#include <gtest/gtest.h>

#include "engine/server/bulk_test_support.h"
#include "engine/storage/fulltext_cursor_engines.h"
#include "engine/storage/fulltext_test_support.h"

namespace kr {
namespace {

using namespace kr::test_bulk;
using test::FulltextTable;

class ServerFulltextTest : public BulkFixture {
  protected:
    void BuildTable(FulltextTable& aTable) {
        ASSERT_EQ(Db->TableBuild(false, u"T", {}, aTable.Dictionary.get(), tsPersistent, false), 0u)
            << os::Utf16ToUtf8(LastMessage());
    }
    // A record with the ID and the Body (nullopt: null).
    static Bytes Row(const TkrServerTableCursor* aCursor, uint32_t aID, std::optional<std::u16string> aBody) {
        const TkrFieldsDescriptor& fields = *aCursor->Table()->FieldsDescriptor();
        Bytes record(static_cast<size_t>(fields.RecordLength()) + 8, 0);
        fields.InitRecord(record.data());
        fields.SetFieldByIndexAsVariant(record.data(), 0, os::Variant(aID));
        if (aBody) fields.SetFieldByIndexAsVariant(record.data(), 1, os::Variant(*aBody));
        return record;
    }
    static uint32_t Insert(TkrServerTableCursor* aCursor, uint32_t aID, std::optional<std::u16string> aBody) {
        Bytes record = Row(aCursor, aID, std::move(aBody));
        return aCursor->RecordInsert(krltNoLock, record.data());
    }
};

TEST_F(ServerFulltextTest, AFulltextTableOpensAndOpensAgain) {
    FulltextTable table;
    table.Index->AddTokenFilter(u"Space");
    BuildTable(table);
    TkrServerTableCursor* cursor = Open(u"T");
    ASSERT_NE(cursor, nullptr);
    auto* engine = dynamic_cast<TkrFulltextTableEngine*>(cursor->Table()->FulltextEngine());
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->FulltextIndexCount(), 1);
    EXPECT_EQ(Insert(cursor, 1, u"first words"), 0u);
    EXPECT_EQ(Insert(cursor, 2, {}), 0u);
    EXPECT_EQ(cursor->Close(), 0u);
    Restart();
    cursor = Open(u"T");
    ASSERT_NE(cursor, nullptr);
    EXPECT_NE(cursor->Table()->FulltextEngine(), nullptr);
    EXPECT_EQ(RecordCount(cursor), 2u);
}

}  // namespace
}  // namespace kr
