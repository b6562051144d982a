#include "engine/sql/proxy/variant_list.h"

#include <gtest/gtest.h>

namespace kr {
namespace {

// Locales are only carried, never read: any address stands for one.
const TkrLocaleDescriptor* FakeLocale(int& aCell) {
    return reinterpret_cast<const TkrLocaleDescriptor*>(&aCell);
}

TEST(VariantList, PositionsAreFixedAndEmptyUntilWritten) {
    Ref<IkrVariantList> list = MakeVariantList(3);
    EXPECT_EQ(list->GetCount(), 3);
    int cell = 0;
    const TkrLocaleDescriptor* locale = FakeLocale(cell);
    EXPECT_TRUE(list->GetValue(0, locale).IsNull());
    EXPECT_EQ(locale, nullptr);
    EXPECT_EQ(list->GetValuePtr(0), nullptr);
    // Out of range: the checking reads answer nothing, the others refuse.
    EXPECT_EQ(list->GetValuePtr(3), nullptr);
    EXPECT_EQ(list->GetValuePtr(-1), nullptr);
    EXPECT_TRUE(list->GetValue(7, locale).IsNull());
    EXPECT_ANY_THROW(list->GetValue(0));
    EXPECT_ANY_THROW(list->GetLocale(0));
    EXPECT_ANY_THROW(list->SetValue(3, os::Variant(int32_t{1})));

    list->SetValue(2, os::Variant(u"x"), FakeLocale(cell));
    EXPECT_EQ(list->GetValue(2).AsString(), u"x");
    EXPECT_EQ(list->GetValueFast(2).AsString(), u"x");
    EXPECT_EQ(list->GetLocale(2), FakeLocale(cell));
    // The two-argument form keeps the locale.
    list->SetValue(2, os::Variant(int32_t{5}));
    EXPECT_EQ(list->GetValue(2, locale).AsInt32(), 5);
    EXPECT_EQ(locale, FakeLocale(cell));
    EXPECT_EQ(list->GetCount(), 3) << "writing never grows the list";

    // An untyped list is not a typed one.
    IInterface* found = nullptr;
    EXPECT_LT(list->QueryInterface(IkrTypedVariantList::IID, &found), 0);
    EXPECT_EQ(list->QueryInterface(IkrVariantListSimple::IID, &found), 0);
    ASSERT_NE(found, nullptr);
    found->Release();
}

TEST(VariantList, TypedEntriesKeepTypeSizeAndLocale) {
    Ref<IkrTypedVariantList> list = MakeTypedVariantList(2);
    list->SetValue(1, os::Variant(u"x"));
    EXPECT_EQ(list->GetType(1), krtBoolean) << "the zero type until the typed write";
    EXPECT_EQ(list->GetValuePtr(1)->ValueSize, 0);

    int cell = 0;
    list->SetValue(0, os::Variant(int32_t{1}), FakeLocale(cell), krtInt32, 4);
    list->SetValueOnly(0, os::Variant(int32_t{2}));
    const TVariantListEntry* entry = list->GetValuePtr(0);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->V.AsInt32(), 2);
    EXPECT_EQ(entry->ValueType, krtInt32);
    EXPECT_EQ(entry->ValueSize, 4);
    EXPECT_EQ(entry->LocaleDesc, FakeLocale(cell));

    Ref<IkrTypedVariantList> fresh = MakeTypedVariantList(1);
    EXPECT_ANY_THROW(fresh->SetValueOnly(0, os::Variant(int32_t{1}))) << "the entry must exist";
    EXPECT_ANY_THROW(fresh->GetType(0));

    IInterface* found = nullptr;
    EXPECT_EQ(list->QueryInterface(IkrVariantList::IID, &found), 0);
    ASSERT_NE(found, nullptr);
    found->Release();
}

}  // namespace
}  // namespace kr
