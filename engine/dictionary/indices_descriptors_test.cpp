/*
 * Checks how a table's index list behaves when it changes, with the three indices A, B and C that
 * ThreeIndices builds as the usual starting point. One test carries a default index through a
 * chain of inserts, moves and removals, and another records what a listener is told and lets it
 * refuse a removal. The others cover name, file and count limits, and the stream form together
 * with copies of single indices. Names checks the numbering whenever it collects the names.
 */
#include "engine/dictionary/indices_descriptors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/dictionary_stream_test_support.h"
#include "platform/format.h"

namespace kr {
namespace {

using namespace testing;

// Listens to index changes like a full-text descriptor and can refuse the removal of one index.
class IndexListener : public TkrDictionaryItem {
  public:
    // Registration goes through the parent dictionary, so the indices descriptor has to exist
    // before a listener is created.
    explicit IndexListener(TkrDescriptorOwner* aParent) : TkrDictionaryItem(aParent) {
        diAddToChangeNotifies(TkrMainIndicesDescriptor::ClassInfo);
    }
    ~IndexListener() override { diRemoveFromChangeNotifies(TkrMainIndicesDescriptor::ClassInfo); }
    // The call is recorded before the possible raise, so a refused removal appears in Calls too.
    // An entry reads before:old:new, so 1:2:0 is the call ahead of a move from 2 to 0.
    void diIndexChangeNotify(bool aBefore, int32_t aOld, int32_t aNew) override {
        Calls.push_back(std::to_string(aBefore) + ":" + std::to_string(aOld) + ":" + std::to_string(aNew));
        if (aBefore && aOld == Uses && aNew == -1) krRaiseDictionary(DBIERR_KR_DICT_OBJINUSE);
    }
    std::vector<std::string> Calls;
    // -2 equals neither a position nor the -1 that marks an insertion, so nothing is refused until
    // a test sets another value.
    int32_t Uses = -2;
};

// A dictionary whose indices are A, B and C on the reference key (the sequential index removed).
TkrMainIndicesDescriptor& ThreeIndices(TkrDataDictionary& d) {
    TkrMainIndicesDescriptor& indices = d.AddIndicesDescriptor();
    EXPECT_EQ(indices.DefaultIndex(), -1);
    // A reference key needs no fields, whereas a composite key without any would fail CheckValid.
    for (const char16_t* name : {u"A", u"B", u"C"})
        indices.AddIndex(name, 0, idNone, u"", &TkrRefKeyDescriptor::ClassInfo);
    return indices;
}

// Returns the names in list order and checks on the way that each index carries its own position
// as its number.
std::vector<std::u16string> Names(const TkrBaseIndicesDescriptor& aIndices) {
    std::vector<std::u16string> names;
    for (int32_t i = 0; i < aIndices.IndexCount(); ++i) {
        EXPECT_EQ(aIndices.IndexDescriptor(i).Number(), i);
        names.push_back(aIndices.IndexDescriptor(i).Name());
    }
    return names;
}

TEST(IndicesDescriptors, DefaultIndexFollowsItsIndex) {
    TkrDataDictionary d;
    TkrMainIndicesDescriptor& indices = ThreeIndices(d);
    EXPECT_EQ(indices.DefaultIndex(), 0);  // the first index added became the default

    struct Step {
        const char* What;
        void (*Change)(TkrMainIndicesDescriptor&);
        int32_t Default;
        std::vector<std::u16string> Names;
    };
    // The default starts on B. Inserting Z pushes B to 2, the move brings it to 0, and moving C
    // from 3 to 1 passes behind it. Removing B, found by the name b, leaves the default at 0, now
    // C. Then A at 2 is made the default, and removing Z before it takes it to 1.
    const Step steps[] = {
        {"set 1", [](TkrMainIndicesDescriptor& i) { i.SetDefaultIndex(1); }, 1, {u"A", u"B", u"C"}},
        {"insert at 0",
         [](TkrMainIndicesDescriptor& i) {
             i.InsertIndexAt(0, u"Z", 0, false, u"", &TkrRefKeyDescriptor::ClassInfo);
         },
         2,
         {u"Z", u"A", u"B", u"C"}},
        {"move 2 to 0", [](TkrMainIndicesDescriptor& i) { i.MoveIndex(2, 0); }, 0, {u"B", u"Z", u"A", u"C"}},
        {"move 3 to 1", [](TkrMainIndicesDescriptor& i) { i.MoveIndex(3, 1); }, 0, {u"B", u"C", u"Z", u"A"}},
        {"remove default", [](TkrMainIndicesDescriptor& i) { i.RemoveIndex(u"b"); }, 0, {u"C", u"Z", u"A"}},
        {"set 2, remove 1",
         [](TkrMainIndicesDescriptor& i) {
             i.SetDefaultIndex(2);
             i.RemoveIndex(1);
         },
         1,
         {u"C", u"A"}},
        {"clear", [](TkrMainIndicesDescriptor& i) { i.Clear(true); }, -1, {}},
    };
    // The steps build on each other: each one starts from the list and the default that the
    // previous step left.
    for (const Step& step : steps) {
        step.Change(indices);
        EXPECT_EQ(indices.DefaultIndex(), step.Default) << step.What;
        EXPECT_EQ(Names(indices), step.Names) << step.What;
    }
    // With a single index the last valid default is 0, so 1 is already out of range.
    indices.AddIndex(u"Only", 0, idNone, u"", &TkrRefKeyDescriptor::ClassInfo);
    EXPECT_EQ(ErrorCodeOf([&] { indices.SetDefaultIndex(1); }), 9999u);
    indices.SetDefaultIndex(-5);
    EXPECT_EQ(indices.DefaultIndex(), 0);
}

TEST(IndicesDescriptors, ListenersAreToldAndMayRefuse) {
    TkrDataDictionary d;
    TkrMainIndicesDescriptor& indices = ThreeIndices(d);
    // Created after the three indices were added, so Calls starts out empty.
    IndexListener listener(&d);
    indices.MoveIndex(2, 2);
    EXPECT_TRUE(listener.Calls.empty());
    indices.MoveIndex(2, 0);
    EXPECT_EQ(listener.Calls, (std::vector<std::string>{"1:2:0", "0:2:0"}));
    listener.Calls.clear();
    // For an insertion at 1 into three indices, the listener expects one call before the change
    // and two after it, first with the append position 3 and then with the final position 1.
    indices.InsertIndexAt(1, u"N", 0, idNone, u"", &TkrRefKeyDescriptor::ClassInfo);
    EXPECT_EQ(listener.Calls, (std::vector<std::string>{"1:-1:1", "0:-1:3", "0:-1:1"}));
    listener.Uses = 1;
    // The refusal comes in the call made before the change, so the list still has its four indices
    // afterwards.
    EXPECT_EQ(ErrorCodeOf([&] { indices.RemoveIndex(1); }), 15502u);
    EXPECT_EQ(indices.IndexCount(), 4);
    EXPECT_EQ(ErrorCodeOf([&] { indices.MoveIndex(0, 4); }), 9999u);
    // Four indices allow insertion at 0 to 4, the last of these being an append, while a move may
    // only go to 0 to 3.
    EXPECT_EQ(ErrorCodeOf([&] { indices.InsertIndexAt(5, u"Far", 0, idNone, u""); }), 9999u);
}

TEST(IndicesDescriptors, NamesFilesAndLimits) {
    TkrDataDictionary d;
    TkrMainIndicesDescriptor& indices = ThreeIndices(d);
    EXPECT_EQ(ErrorCodeOf([&] { indices.AddIndex(u"a", 0, idNone, u""); }), 10027u);
    EXPECT_EQ(ErrorCodeOf([&] { indices.AddIndex(u" lead", 0, idNone, u""); }), 10022u);
    EXPECT_EQ(ErrorCodeOf([&] { indices.AddIndex(u"D", 1, idNone, u""); }), 9999u);
    EXPECT_EQ(indices.GetIndexFromName(u"c"), 2);
    EXPECT_EQ(indices.GetDescriptorFromName(u"x"), nullptr);

    d.FieldsDescriptor().AddField(u"F", u"", krtInt32, 0, 0, false);
    // Counting starts at 3 because A, B and C are already there, which makes exactly 256 indices.
    for (int32_t i = 3; i < krMaxIndexCount; ++i)
        indices.AddIndex(u"I" + std::u16string(os::IntToStr(i)), 0, idNone, u"",
                         &TkrRefKeyDescriptor::ClassInfo);
    EXPECT_EQ(indices.IndexCount(), 256);
    indices.CheckValid(false);
    // The limit is not applied when an index is added: number 257 goes in without an error, and
    // CheckValid reports it.
    indices.AddIndex(u"OneTooMany", 0, idNone, u"", &TkrRefKeyDescriptor::ClassInfo);
    EXPECT_EQ(ErrorCodeOf([&] { indices.CheckValid(false); }), 9487u);
    EXPECT_EQ(ErrorCodeOf([&] { d.CheckValid(false); }), 9487u);

    indices.Clear(false);
    EXPECT_EQ(ErrorCodeOf([&] { indices.CheckValid(false); }), 10005u);
}

TEST(IndicesDescriptors, StreamAndCopies) {
    TkrDataDictionary d;
    d.FieldsDescriptor().AddField(u"F", u"", krtInt32, 0, 0, false);
    TkrMainIndicesDescriptor& indices = ThreeIndices(d);
    indices.SetIndicesEngine(u"Mine");
    indices.SetDefaultIndex(2);
    // A null key class yields a composite key, which the cast relies on.
    static_cast<TkrCompKeyDescriptor&>(indices.AddIndex(u"ByF", 0, idAll, u"", nullptr).KeyDescriptor())
        .Add(0);
    EXPECT_EQ(ErrorCodeOf([&] { testing::SaveItem(indices, 19999); }), 12039u);

    TkrDataDictionary other;
    other.FieldsDescriptor().AddField(u"F", u"", krtInt32, 0, 0, false);
    TkrMainIndicesDescriptor& read = other.AddIndicesDescriptor();
    testing::LoadItem(read, testing::SaveItem(indices, krEngineVersion));
    EXPECT_TRUE(read.IsEqual(indices));
    EXPECT_EQ(read.DefaultIndex(), 2);
    EXPECT_EQ(read.IndicesEngine(), u"Mine");

    // Two names equal but for case reach the descriptor through a stream; the check refuses them.
    testing::Bytes bytes = testing::SaveItem(indices, krEngineVersion);
    // Both names are one character long, so the replacement shifts nothing else in the stream. The
    // names become A, a, C and ByF.
    bytes = testing::ReplaceBytes(bytes, testing::ShortString("B"), testing::ShortString("a"));
    testing::LoadItem(read, bytes);
    EXPECT_EQ(ErrorCodeOf([&] { read.CheckValid(false); }), 10009u);

    // A copy of an index carries everything streamed, with an ID of its own.
    TkrIndexDescriptor& source = indices.IndexDescriptor(3);
    source.SetDesc(u"by F");
    TkrDataDictionary target;
    target.FieldsDescriptor().AddField(u"F", u"", krtInt32, 0, 0, false);
    // A new dictionary already has its sequential index at 0, so the copy gets number 1. It still
    // equals its source, which has number 3, because neither number nor ID takes part in IsEqual.
    TkrIndexDescriptor& copy = target.IndicesDescriptor()->AddIndex(source);
    EXPECT_TRUE(copy.IsEqual(source));
    EXPECT_EQ(copy.Number(), 1);
    EXPECT_NE(copy.ID(), source.ID());
}

}  // namespace
}  // namespace kr
