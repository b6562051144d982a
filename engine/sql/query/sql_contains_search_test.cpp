// The SELECT's full-text search through its row builder: the queries it refuses.
#include "engine/sql/query/select_test_support.h"

namespace kr {
namespace {

using test_select::SelectTest;

class ContainsSearchTest : public SelectTest {
  protected:
    ContainsSearchTest() {
        FillT(5);
        FillU();
        Open(u"t")->AddIndex(u"ix_a", idAll, false, {TkrIndexFieldDef(0, false, false, 0, 0, nbTop)}, u"");
    }
};

TEST_F(ContainsSearchTest, RefusesWhatTheSearchCannotServe) {
    const std::string multi = "CONTAINS search on multi-table queries is not currently supported";
    struct Case {
        const char16_t* Text;
        std::string Message;
    } cases[] = {
        {u"SELECT a FROM t WHERE CONTAINS(ix_a, 'red')",
         "The index \"ix_a\" is not a full-text index. Only full-text indices can be used in a CONTAINS "
         "clause"},
        {u"SELECT COUNT(*) FROM t WHERE CONTAINS(IX_A, 'red')",
         "The index \"IX_A\" is not a full-text index. Only full-text indices can be used in a CONTAINS "
         "clause"},
        {u"SELECT t.a FROM t, u WHERE CONTAINS(ix_a, 'red')", multi},
        {u"SELECT t.a FROM t JOIN u ON t.a = u.a WHERE CONTAINS(ix_a, 'red')", multi},
        {u"SELECT b, COUNT(*) FROM t, u WHERE CONTAINS(ix_a, 'red') GROUP BY b", multi},
        {u"SELECT (CONTAINS(ix_a, 'red')) FROM t", "CONTAINS cannot be called in this context"},
        {u"SELECT a FROM t WHERE a IN (SELECT a FROM u WHERE (CONTAINS(ix_a, 'red')) = TRUE)",
         "Comparing the result of a CONTAINS phrases is currently not supported"},
        {u"SELECT a FROM t WHERE NOT CONTAINS(ix_a, 'red')",
         "Negating the result of a CONTAINS phrases is currently not supported"},
        {u"SELECT a FROM t WHERE CONTAINS(ix_a, 'red') OR a = 1",
         "Combining the result of a CONTAINS phrases using OR is currently not supported"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(os::Utf16ToUtf8(c.Text));
        EXPECT_NE(Error(c.Text).find(c.Message), std::string::npos) << Error(c.Text);
    }
}

}  // namespace
}  // namespace kr
