// The column calculator: an expression compiled once and evaluated per record, its columns read from the
// record buffer (BLOBs through the cursor), and the texts it refuses.
#include "engine/sql/query/sql_column_calculator.h"

#include <gtest/gtest.h>

#include "engine/dictionary/field_descriptors.h"
#include "engine/server/sql_engine_classes.h"
#include "engine/sql/proxy/sql_proxy_test_support.h"

namespace kr {
namespace {

using os::Variant;
using namespace kr::test_sql;

class ColumnCalculatorTest : public ProxyFixture {
  protected:
    ColumnCalculatorTest() {
        Create(u"T", {{u"a", krtInt32}, {u"b", krtInt32}, {u"m", krtBlobMemo}});
        Table = Open(u"T");
    }
    std::unique_ptr<TkrSqlColumnCalculator> Calculator(std::u16string_view aText, bool aWithCursor = true) {
        return std::make_unique<TkrSqlColumnCalculator>(Table->FieldsDescriptor(),
                                                        aWithCursor ? Table->Cursor() : nullptr, aText);
    }
    // Sets the record buffer to a (NULL when empty), b and, through the cursor, the memo m.
    void Record(const Variant& aA, const Variant& aB, const Variant& aMemo = Variant::Null()) {
        Table->NullRecord();
        Table->FieldC(0)->SetValue(aA);
        Table->FieldC(1)->SetValue(aB);
        if (!aMemo.IsEmptyOrNull()) Table->FieldC(2)->SetValue(aMemo);
    }

    std::unique_ptr<TkrSqlTableProxy> Table;
};

TEST_F(ColumnCalculatorTest, AnExpressionIsEvaluatedForEachRecordItIsGiven) {
    auto sum = Calculator(u"a + b");
    Record(Variant(2), Variant(40));
    EXPECT_EQ(sum->GetValue(Table->RecordBuffer()).AsInt64(), 42);
    Record(Variant(-5), Variant(5));
    EXPECT_EQ(sum->GetValue(Table->RecordBuffer()).AsInt64(), 0);
    Record(Variant::Null(), Variant(5));
    EXPECT_TRUE(sum->GetValue(Table->RecordBuffer()).IsNull());
    // A comparison is a value as well.
    auto test = Calculator(u"T.a > b");
    Record(Variant(3), Variant(1));
    EXPECT_TRUE(test->GetValue(Table->RecordBuffer()).AsBoolean()) << "a qualifier is not looked at";
}

TEST_F(ColumnCalculatorTest, AMemoIsReadThroughTheCursorAndNeedsOne) {
    auto memo = Calculator(u"m");
    Record(Variant(1), Variant(1), Variant(u"birch"));
    EXPECT_EQ(memo->GetValue(Table->RecordBuffer()).AsString(), u"birch");
    Record(Variant(1), Variant(1));
    EXPECT_TRUE(memo->GetValue(Table->RecordBuffer()).IsNull()) << "no BLOB";
    EXPECT_NE(RaisedMessage([&] { Calculator(u"m", false); }), u"(nothing raised)")
        << "without a cursor a BLOB column is unknown";
    EXPECT_EQ(Calculator(u"a", false)->GetValue(Table->RecordBuffer()).AsInt32(), 1);
}

TEST_F(ColumnCalculatorTest, TextsThatAreNoExpressionOfTheRecordAreRefused) {
    struct Case {
        const char16_t* Text;
        const char16_t* Message;
    };
    const Case cases[] = {
        // Positions read as in "SELECT * FROM x WHERE <text>".
        {u"a +", u"Syntax error at line 1 pos 25"},
        {u"a; DELETE FROM T", u"cannot be used as a stand-alone SQL filter statement"},
        {u"nosuch + 1", u"nosuch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(os::Utf16ToUtf8(c.Text));
        const std::u16string message = RaisedMessage([&] { Calculator(c.Text); });
        EXPECT_NE(message.find(c.Message), std::u16string::npos) << os::Utf16ToUtf8(message);
    }
}

}  // namespace
}  // namespace kr
