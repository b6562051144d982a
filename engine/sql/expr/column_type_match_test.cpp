// A Boolean column meets a number only under the session option NONSTRICTASSIGNMENT = "1", read through
// the statement's database when the column's type is matched.
#include <gtest/gtest.h>

#include "engine/sql/query/select_test_support.h"

namespace kr {
namespace {

using namespace kr::test_select;

TEST_F(SelectTest, BooleanColumnFitsANumberOnlyUnderNonStrictAssignment) {
    Create(u"f", {{u"k", krtInt32}, {u"flag", krtBoolean}});
    auto f = Open(u"f");
    Insert(*f, {Variant(1), Variant(true)});
    Insert(*f, {Variant(0), Variant(true)});
    EXPECT_EQ(Error(u"SELECT k FROM f WHERE k = flag").rfind("Error in statement: Type mismatch", 0), 0u);
    ASSERT_EQ(Session->esoOptionSet(u"NONSTRICTASSIGNMENT", u"1"), 0u);
    EXPECT_EQ(RunRows(u"SELECT k FROM f WHERE k = flag"), (std::vector<std::string>{"1"}));
    ASSERT_EQ(Session->esoOptionSet(u"NONSTRICTASSIGNMENT", u"0"), 0u);
    EXPECT_EQ(Error(u"SELECT k FROM f WHERE k = flag").rfind("Error in statement: Type mismatch", 0), 0u);
}

}  // namespace
}  // namespace kr
