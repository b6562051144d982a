#include "engine/dictionary/dictionary_item.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/dictionary/core_descriptor_test_support.h"
#include "engine/dictionary/descriptor_helpers.h"
#include "platform/text.h"

namespace kr {
namespace {

using namespace testing;

TkrDescriptorRegistry& ProbeRegistry() {
    static TkrDescriptorRegistry registry;
    return registry;
}

// An item that records what it is told and can veto changes.
class Probe : public TkrDictionaryItem {
  public:
    using Class = TkrDescriptorClassOf<TkrDictionaryItem, TkrDescriptorOwner*>;
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }
    explicit Probe(TkrDescriptorOwner* aParent) : TkrDictionaryItem(aParent) {}

    void diFieldChangeNotify(bool aBefore, int32_t aOld, int32_t aNew) override {
        Calls.push_back(std::to_string(aBefore) + ":" + std::to_string(aOld) + ":" + std::to_string(aNew));
        if (aBefore && aOld == VetoRemovalOf && aNew == -1) krRaiseDictionary(DBIERR_KR_DICT_OBJINUSE);
    }
    void diActivateCaching() override {
        ++Activations;
        TkrDictionaryItem::diActivateCaching();
    }
    bool diRequiresPack() const override { return NeedsPack; }
    bool References(const TkrDictionaryItem& aItem) const override { return &aItem == Target; }

    std::vector<std::string> Calls;
    int32_t VetoRemovalOf = -2;
    int Activations = 0;
    bool NeedsPack = false;
    const TkrDictionaryItem* Target = nullptr;
};
const Probe::Class Probe::ClassInfo{{u"TkrProbeDescriptor", &TkrDictionaryItem::ClassInfo, &ProbeRegistry},
                                    &Class::Make<Probe>};

class OtherProbe : public Probe {
  public:
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }
    using Probe::Probe;
};
const Probe::Class OtherProbe::ClassInfo{{u"TkrOtherProbeDescriptor", &Probe::ClassInfo, &ProbeRegistry},
                                         &Class::Make<OtherProbe>};
// A class of the family that cannot be built.
const Probe::Class kAbstractProbeClass{{u"TkrAbstractProbeDescriptor", &Probe::ClassInfo, &ProbeRegistry},
                                       nullptr};

TEST(DictionaryItem, IdsComeFromTheRoot) {
    Probe loose(nullptr);
    EXPECT_EQ(loose.ID(), 0);
    TestDictionary dictionary;
    const int32_t before = dictionary.IdCounter;
    Probe a(&dictionary), b(&dictionary);
    EXPECT_EQ(a.ID(), before + 1);
    EXPECT_EQ(b.ID(), before + 2);
    Probe nested(&a);  // found through the owner chain
    EXPECT_EQ(nested.ID(), before + 3);
    EXPECT_EQ(a.Children().size(), 1u);
}

TEST(DictionaryItem, ReadOnlyGuard) {
    TestDictionary dictionary;
    dictionary.Files->AddFile(u"", krbs4k, u"");
    dictionary.Fields->AddField(u"Name", u"", krtNullString, 10, 0, false);
    dictionary.MakeReadOnly();
    EXPECT_EQ(ErrorCodeOf([&] { dictionary.Fields->AddField(u"City", u"", krtInt32, 0, 0, false); }), 15500u);
    EXPECT_EQ(ErrorCodeOf([&] { dictionary.Fields->RemoveField(0); }), 15500u);
    EXPECT_EQ(ErrorCodeOf([&] { dictionary.Files->AddFile(u"BLB", krbs4k, u""); }), 15500u);
    EXPECT_EQ(ErrorCodeOf([&] { dictionary.Files->FileDescriptor(0).SetBlockSizeBytes(8192); }), 15500u);
    EXPECT_EQ(ErrorCodeOf([&] { dictionary.Fields->FieldDescriptor(0).AddLocaleDescriptor(); }), 15500u);
    EXPECT_EQ(ErrorCodeOf([&] { dictionary.Fields->FieldDescriptor(0).SetConstraintName(u"C1"); }), 15500u);
    // Below the root the guard raises the dictionary's own exception class.
    EXPECT_THROW(dictionary.Fields->FieldDescriptor(0).SetDesc(u"x"), EkrDataDictionaryException);
    EXPECT_THROW(dictionary.Files->FileDescriptor(0).SetDesc(u"x"), EkrDataDictionaryException);
    EXPECT_EQ(dictionary.Fields->FieldCount(), 1);
    dictionary.MakeWritable();
    dictionary.Fields->AddField(u"City", u"", krtInt32, 0, 0, false);
    EXPECT_EQ(dictionary.Fields->FieldCount(), 2);
}

TEST(DictionaryItem, FieldChangeNotificationsAndVeto) {
    TestDictionary dictionary;
    TkrFieldsDescriptor& fields = *dictionary.Fields;
    fields.AddField(u"A", u"", krtInt32, 0, 0, false);
    fields.AddField(u"B", u"", krtInt32, 0, 0, false);
    Probe probe(&dictionary);
    probe.diAddToFieldChangeNotifies();
    probe.diAddToFieldChangeNotifies();  // registered once only

    fields.InsertFieldAt(0, u"C", u"", krtInt16, 0, 0, false);
    fields.InsertFieldAt(3, u"D", u"", krtInt16, 0, 0, false);  // at the end: no after-notification
    fields.MoveField(0, 2);
    fields.RemoveField(3);  // the last one: no after-notification either
    fields.RemoveField(0);
    EXPECT_EQ(probe.Calls, (std::vector<std::string>{"1:-1:0", "0:-1:0", "1:-1:3", "1:0:2", "0:0:2", "1:3:-1",
                                                     "1:0:-1", "0:0:-1"}));

    probe.Calls.clear();
    probe.VetoRemovalOf = 0;
    EXPECT_EQ(ErrorCodeOf([&] { fields.RemoveField(0); }), 15502u);
    EXPECT_EQ(fields.FieldCount(), 2);
    EXPECT_EQ(probe.Calls.size(), 1u);

    probe.diRemoveFromFieldChangeNotifies();
    probe.Calls.clear();
    fields.MoveField(0, 1);
    EXPECT_TRUE(probe.Calls.empty());
}

TEST(DictionaryItem, ItemHeaderByVersion) {
    TestDictionary dictionary;
    Probe item(&dictionary);
    EXPECT_EQ(SaveItem(item, 19999), (std::vector<uint8_t>{0x02, 0x01, 0x01, 0x00}));
    item.CustomStrings().push_back(u"x");
    item.SetConstraintName(u"PK");
    const std::vector<uint8_t> expected{
        0x02, 0x03, 0x01, 0x06, 0x01, 'x', 0x00, 0x02, static_cast<uint8_t>(item.ID()), 0x06, 0x02, 'P', 'K'};
    EXPECT_EQ(SaveItem(item, 20000), expected);

    Probe reader(nullptr);
    LoadItem(reader, expected);
    EXPECT_EQ(reader.ID(), item.ID());
    EXPECT_EQ(reader.ConstraintName(), u"PK");
    EXPECT_EQ(reader.CustomStrings(), std::vector<std::u16string>{u"x"});

    // Version 2 carries an ID but no constraint name; 0 and 4 are refused.
    Probe v2(nullptr);
    LoadItem(v2, {0x02, 0x02, 0x01, 0x00, 0x02, 0x07});
    EXPECT_EQ(v2.ID(), 7);
    EXPECT_TRUE(v2.ConstraintName().empty());
    EXPECT_EQ(ErrorCodeOf([] {
                  Probe p(nullptr);
                  LoadItem(p, {0x02, 0x00, 0x01, 0x00});
              }),
              15498u);
    EXPECT_EQ(ErrorCodeOf([] {
                  Probe p(nullptr);
                  LoadItem(p, {0x02, 0x04, 0x01, 0x00});
              }),
              15498u);
}

TEST(DictionaryItem, AssignKeepsOwnIdAndAppendsStrings) {
    TestDictionary dictionary, other;
    Probe source(&other), target(&dictionary);
    source.CustomStrings() = {u"s1", u"s2"};
    source.SetConstraintName(u"Source");
    target.CustomStrings() = {u"t1"};
    const int32_t targetId = target.ID();
    target.Assign(source);
    EXPECT_EQ(target.ID(), targetId);
    EXPECT_EQ(target.CustomStrings(), (std::vector<std::u16string>{u"t1", u"s1", u"s2"}));
    EXPECT_EQ(target.ConstraintName(), u"Source");
    EXPECT_EQ(TkrDictionaryItem::AssignDepth(), 0);

    OtherProbe otherClass(&dictionary);
    EXPECT_THROW(target.Assign(otherClass), os::EConvertError);
}

TEST(DictionaryItem, EqualityLeavesOutLabels) {
    TestDictionary dictionary;
    Probe a(&dictionary), b(&dictionary);
    EXPECT_NE(a.ID(), b.ID());
    EXPECT_TRUE(a.IsEqual(b));
    // Custom strings and constraint names are labels: they change nothing the table stores.
    a.CustomStrings().push_back(u"x");
    a.SetConstraintName(u"PK");
    EXPECT_TRUE(a.IsEqual(b));
    EXPECT_TRUE(b.IsEqual(a));
    OtherProbe d(nullptr);
    EXPECT_FALSE(a.IsEqual(d));
}

TEST(DictionaryItem, ConstraintNames) {
    TestDictionary dictionary;
    Probe a(&dictionary), b(&dictionary);
    a.SetConstraintName(u"PK_Orders");
    EXPECT_EQ(dictionary.Constraints.count(u"PK_Orders"), 1u);
    a.SetConstraintName(u"PK_Orders");  // unchanged: nothing happens
    EXPECT_EQ(ErrorCodeOf([&] { b.SetConstraintName(u"PK_Orders"); }), 10009u);
    EXPECT_TRUE(b.ConstraintName().empty());
    EXPECT_EQ(ErrorCodeOf([&] { a.SetConstraintName(u" bad"); }), 10068u);
    EXPECT_EQ(a.ConstraintName(), u"PK_Orders");
    a.SetConstraintName(u"$Renamed");
    EXPECT_EQ(dictionary.Constraints, (std::set<std::u16string>{u"$Renamed"}));
    a.SetConstraintName(u"");
    EXPECT_TRUE(dictionary.Constraints.empty());
}

TEST(DictionaryItem, TreeQueries) {
    TestDictionary dictionary;
    Probe parent(&dictionary);
    Probe child(&parent);
    OtherProbe grandChild(&child);
    EXPECT_FALSE(parent.RequiresPack());
    grandChild.NeedsPack = true;
    EXPECT_TRUE(parent.RequiresPack());

    // Activation visits the tree once.
    dictionary.diActivateCaching();
    dictionary.diActivateCaching();
    EXPECT_EQ(parent.Activations, 1);
    EXPECT_EQ(grandChild.Activations, 1);
    dictionary.diDeactivateCaching();

    EXPECT_EQ(&grandChild.GetParentOfType(Probe::ClassInfo), &child);
    EXPECT_EQ(ErrorCodeOf([&] { parent.GetParentOfType(OtherProbe::ClassInfo); }), 8712u);
    EXPECT_EQ(testing::MessageOf([&] {
                  parent.GetParentOfType(OtherProbe::ClassInfo);
              }).find(u"No Parent of type TkrOtherProbeDescriptor could be found"),
              0u + std::u16string(u"KorvidDB: ").size());
    EXPECT_EQ(&grandChild.GetRelatedDescriptorOfType(TkrFieldsDescriptor::ClassInfo),
              dictionary.Fields.get());
    EXPECT_EQ(ErrorCodeOf([&] { child.GetRelatedDescriptorOfType(OtherProbe::ClassInfo); }), 8712u);

    // Iteration over the items that refer to a target, recursively, stopping when told.
    child.Target = &dictionary;
    grandChild.Target = &dictionary;
    std::vector<TkrDictionaryItem*> seen;
    auto collect = [](TkrDictionaryItem* aItem, void* aCookie) {
        static_cast<std::vector<TkrDictionaryItem*>*>(aCookie)->push_back(aItem);
        return irContinue;
    };
    EXPECT_EQ(parent.IterateReferencing(collect, &seen, dictionary, true), irContinue);
    EXPECT_EQ(seen, (std::vector<TkrDictionaryItem*>{&child, &grandChild}));
    seen.clear();
    auto stop = [](TkrDictionaryItem* aItem, void* aCookie) {
        static_cast<std::vector<TkrDictionaryItem*>*>(aCookie)->push_back(aItem);
        return irStop;
    };
    EXPECT_EQ(parent.IterateReferencing(stop, &seen, dictionary, true), irStop);
    EXPECT_EQ(seen.size(), 1u);
}

TEST(DescriptorRegistry, NamesAliasesAndLookups) {
    TkrDescriptorRegistry registry;
    registry.Register(Probe::ClassInfo);
    registry.Register(Probe::ClassInfo, u"TkrProbeAlias");
    registry.Register(OtherProbe::ClassInfo);
    EXPECT_EQ(registry.Find(u"TKRPROBEDESCRIPTOR"), &Probe::ClassInfo);
    EXPECT_EQ(registry.Find(u"tkrprobealias"), &Probe::ClassInfo);
    EXPECT_EQ(registry.Find(u"Unknown"), nullptr);
    EXPECT_THROW(registry.Register(OtherProbe::ClassInfo, u"TKRPROBEALIAS"), os::EStringListError);
    EXPECT_EQ(registry.Find(u"TkrProbeAlias"), &Probe::ClassInfo);
    EXPECT_EQ(registry.GetRegistered(true).size(), 3u);
    const auto primary = registry.GetRegistered(false);
    ASSERT_EQ(primary.size(), 2u);
    EXPECT_EQ(primary[0].first, u"TkrOtherProbeDescriptor");
    EXPECT_EQ(primary[1].first, u"TkrProbeDescriptor");
    registry.Unregister(Probe::ClassInfo);
    EXPECT_EQ(registry.Find(u"TkrProbeAlias"), nullptr);
    EXPECT_EQ(registry.GetRegistered(true).size(), 1u);
}

TEST(DescriptorRegistry, StreamsFindClassesByName) {
    ProbeRegistry().Register(OtherProbe::ClassInfo);
    ProbeRegistry().Register(kAbstractProbeClass);
    const auto classNamed = [](const Probe::Class& aFamily,
                               std::string_view aName) -> const TkrDescriptorClass* {
        os::BytesStream stream(
            testing::WrittenBytes([&](TkrWriter& aWriter) { aWriter.WriteString(os::AsciiToUtf16(aName)); }));
        TkrReader reader(stream);
        return &krReadDescriptorClass(reader, aFamily, u"Probe");
    };
    EXPECT_EQ(classNamed(Probe::ClassInfo, "tkrotherprobedescriptor"), &OtherProbe::ClassInfo);
    EXPECT_EQ(classNamed(OtherProbe::ClassInfo, "TkrOtherProbeDescriptor"), &OtherProbe::ClassInfo);
    EXPECT_EQ(ErrorCodeOf([&] { classNamed(Probe::ClassInfo, "TkrX"); }), 15499u);
    EXPECT_TRUE(testing::Contains(testing::MessageOf([&] { classNamed(Probe::ClassInfo, "TkrX"); }),
                                  u"Probe class is not supported: TkrX"));
    // A class of the family that is no descendant of the one asked for, or that cannot be built.
    EXPECT_EQ(ErrorCodeOf([&] { classNamed(OtherProbe::ClassInfo, "TkrProbeDescriptor"); }), 15499u);
    EXPECT_EQ(ErrorCodeOf([&] { classNamed(Probe::ClassInfo, "TkrAbstractProbeDescriptor"); }), 15499u);
    // A class of another family is never answered.
    EXPECT_EQ(ErrorCodeOf([] {
                  os::BytesStream stream(testing::WrittenBytes(
                      [](TkrWriter& aWriter) { aWriter.WriteString(u"TkrOtherProbeDescriptor"); }));
                  TkrReader reader(stream);
                  krReadDescriptorClass(reader, TkrFileDescriptor::ClassInfo, u"File");
              }),
              15499u);
    EXPECT_THROW(TkrDictionaryItem::FindDescriptorClass(TkrDictionaryItem::ClassInfo, u"x"),
                 EAssertionFailed);
    ProbeRegistry().Unregister(kAbstractProbeClass);
    ProbeRegistry().Unregister(OtherProbe::ClassInfo);
}

}  // namespace
}  // namespace kr
