/*
 * Shows that only ASCII letters fold, in sorting and in the search for duplicates, and that
 * Clear(true) frees attached objects.
 */
#include "engine/foundation/fast_string_list.h"

#include <gtest/gtest.h>

#include "engine/foundation/objects.h"

namespace kr {
namespace {

// Counts destructions through a pointer, so the counter must outlive the object.
class Counted : public TkrObject {
  public:
    explicit Counted(int* aFreed) : fFreed(aFreed) {}
    ~Counted() override { ++*fFreed; }

  private:
    int* fFreed;
};

TEST(FastStringList, OrdinalComparison) {
    auto list = TkrFastStringList::CreateSorted(os::dupIgnore);
    list->Add(u"b");
    list->Add(u"A");
    list->Add(u"\u00E4");
    list->Add(u"\u00C4");
    list->Add(u"B");  // equal to "b" ignoring ASCII case: ignored
    ASSERT_EQ(list->Count(), 4);
    EXPECT_EQ((*list)[0], u"A");
    EXPECT_EQ((*list)[1], u"b");
    // 0xC4 sorts before 0xE4 by code unit.
    EXPECT_EQ((*list)[2], u"\u00C4");  // umlauts are not folded
    EXPECT_EQ((*list)[3], u"\u00E4");

    TkrFastStringListCS cs;
    cs.SetSorted(true);
    cs.Add(u"b");
    cs.Add(u"B");
    EXPECT_EQ(cs.Count(), 2);
    // "B" is 0x42 and "b" 0x62, so the capital comes first.
    EXPECT_EQ(cs[0], u"B");

    int freed = 0;
    TkrFastStringListIC owning;
    owning.AddObject(u"x", krNew<Counted>(&freed));
    owning.Clear(true);
    EXPECT_EQ(freed, 1);
    EXPECT_EQ(owning.Count(), 0);
}

}  // namespace
}  // namespace kr
