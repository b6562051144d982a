/*
 * Checks validation descriptors without running any engine: each test builds a TkrDataDictionary
 * with an int16 field "Amount", attaches validations through the field's holder and then looks at
 * names, classes, bounds, bytes and comparison. Streams are made with SaveItem and read back with
 * LoadItem, sometimes after the bytes were altered to provoke a load error. Errors are compared by
 * number or message text, since the numbers are part of the contract. The steps within a test
 * build on each other, so their order matters.
 */
#include "engine/dictionary/validation_descriptors.h"

#include <gtest/gtest.h>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/dictionary_stream_test_support.h"
#include "platform/variant.h"

namespace kr {
namespace {

using namespace testing;

// The cast relies on a field's holder being a TkrFieldValidationsDescriptor. Repeated calls for
// one field reach the same holder, which is why names added by earlier steps still count.
TkrFieldValidationsDescriptor& FieldValidations(TkrFieldDescriptor& aField) {
    return static_cast<TkrFieldValidationsDescriptor&>(aField.EnsureValidations());
}

TkrMinMaxValidationDescriptor& AddMinMax(TkrFieldDescriptor& aField, std::u16string_view aName) {
    // The static_cast holds because AddValidation creates an object of exactly the class passed to
    // it.
    return static_cast<TkrMinMaxValidationDescriptor&>(
        FieldValidations(aField).AddValidation(aName, &TkrMinMaxValidationDescriptor::ClassInfo));
}

TEST(ValidationDescriptors, ApplyAtAndClasses) {
    TkrDataDictionary d;
    TkrFieldDescriptor& amount = d.FieldsDescriptor().AddField(u"Amount", u"", krtInt16, 0, 0, false);
    TkrMinMaxValidationDescriptor& range = AddMinMax(amount, u"Range");
    EXPECT_EQ(range.ApplyAt(), krApplyAtBit(aaServer));
    auto& check = static_cast<TkrSqlCheckValidationDescriptor&>(
        FieldValidations(amount).AddValidation(u"Check", &TkrSqlCheckValidationDescriptor::ClassInfo));
    // Asks for server and client but reads back the server only: the override drops the client
    // bit. This is also a record-level class accepted by a field's holder, which only demands
    // TkrBaseFieldValidationDescriptor.
    check.SetApplyAt(krApplyAtBoth);
    EXPECT_EQ(check.ApplyAt(), krApplyAtBit(aaServer));

    // "range" collides with "Range" because names are unique ignoring case.
    EXPECT_EQ(ErrorCodeOf([&] { FieldValidations(amount).AddValidation(u"range"); }), 10009u);
    EXPECT_EQ(ErrorCodeOf([&] { FieldValidations(amount).AddValidation(u"bad;name"); }), 10068u);
    // The record-level holder takes only record-level validations.
    auto& table = static_cast<TkrFieldsValidationsDescriptor&>(d.FieldsDescriptor().EnsureValidations());
    EXPECT_TRUE(
        Contains(MessageOf([&] { table.AddValidation(u"Range", &TkrMinMaxValidationDescriptor::ClassInfo); }),
                 u"TkrFieldsValidationsDescriptor.AddValidation: aClass must be of type "
                 u"TkrBaseFieldsValidationDescriptor but is of type TkrMinMaxValidationDescriptor"));
    // The same call runs a second time because text and number are fetched separately. Both
    // attempts must leave the holder unchanged, or the count of 1 below would be wrong.
    EXPECT_EQ(ErrorCodeOf([&] { table.AddValidation(u"Range", &TkrMinMaxValidationDescriptor::ClassInfo); }),
              9986u);
    // "Check" is already used on the Amount field; names need to be unique only within one holder.
    table.AddValidation(u"Check", &TkrSqlCheckValidationDescriptor::ClassInfo);
    EXPECT_EQ(table.ValidationCount(), 1);

    // BLOB fields take no min/max.
    TkrFieldDescriptor& memo = d.FieldsDescriptor().AddField(u"Memo", u"", krtBlobMemo, 0, 0, false);
    // Adding succeeds here; the field type is tested only when CheckValid runs.
    TkrMinMaxValidationDescriptor& onMemo = AddMinMax(memo, u"Length");
    EXPECT_TRUE(
        Contains(MessageOf([&] { onMemo.CheckValid(false); }),
                 u"\"TkrMinMaxValidationDescriptor\" is not supported for field type \"krtBlobMemo\""));
}

TEST(ValidationDescriptors, BoundsAndTheirStream) {
    TkrDataDictionary d;
    TkrFieldDescriptor& amount = d.FieldsDescriptor().AddField(u"Amount", u"", krtInt16, 0, 0, false);
    TkrMinMaxValidationDescriptor& range = AddMinMax(amount, u"Range");
    EXPECT_TRUE(range.MinAsVariant().IsNull());
    range.SetMinAsVariant(os::Variant(42));
    // The bound is kept in the field's record form: 42 is 0x002A, stored as two little-endian
    // bytes 2A 00.
    EXPECT_EQ(range.Min(), (Bytes{0x2A, 0x00}));
    EXPECT_EQ(range.MinAsVariant().AsInt32(), 42);
    range.SetMinAsVariant(os::Variant::Null());
    EXPECT_TRUE(range.Min().empty());
    // 70000 exceeds the int16 limit of 32767, so the conversion raises and the maximum stays
    // empty.
    EXPECT_ANY_THROW(range.SetMaxAsVariant(os::Variant(70000)));
    EXPECT_TRUE(range.Max().empty());

    // Without bounds and key field: the start, version 1 and three false flags.
    const Bytes empty = SaveItem(range, krEngineVersion);
    ASSERT_GE(empty.size(), 6u);
    EXPECT_EQ(Bytes(empty.end() - 6, empty.end()), (Bytes{0x08, 0x02, 0x01, 0x08, 0x08, 0x08}));

    range.SetMaxAsVariant(os::Variant(1000));
    range.AddKeyField(&TkrTextKeyFieldDescriptor::ClassInfo);
    range.CheckValid(true);
    TkrMinMaxValidationDescriptor& copy = AddMinMax(amount, u"Copy");
    // Loading replaces the content of a validation with a different name on the same field, so the
    // key field that is read must attach to amount again.
    LoadItem(copy, SaveItem(range, krEngineVersion));
    EXPECT_TRUE(copy.Min().empty());
    EXPECT_EQ(copy.MaxAsVariant().AsInt32(), 1000);
    ASSERT_NE(copy.KeyField(), nullptr);
    EXPECT_EQ(copy.KeyField()->FieldNumber(), krRelatedFieldNumber);
    EXPECT_EQ(copy.KeyField()->Field(), &amount);
    // The class of the key field has to survive the stream too, not just its presence.
    EXPECT_EQ(&copy.KeyField()->ClassType(), &TkrTextKeyFieldDescriptor::ClassInfo);
    EXPECT_EQ(ErrorCodeOf([&] { SaveItem(range, 19999); }), 12039u);

    // A bound cut short: the maximum (true, E8 03) loses its last byte.
    Bytes cut = SaveItem(range, krEngineVersion);
    // The pattern is a false flag for the minimum, a true flag and 1000 as E8 03. Keeping three
    // bytes from its start ends the stream after E8, inside the two-byte bound.
    cut.resize(testing::FindBytes(cut, Bytes{0x08, 0x09, 0xE8, 0x03}) + 3);
    EXPECT_THROW(LoadItem(copy, cut), EkrMinMaxValidationDescriptorException);
    EXPECT_EQ(ErrorCodeOf([&] { LoadItem(copy, cut); }), 15498u);

    d.MakeReadOnly();
    EXPECT_EQ(ErrorCodeOf([&] { range.SetMinAsVariant(os::Variant(1)); }), 15500u);
}

TEST(ValidationDescriptors, HoldersStreamAndCompare) {
    TkrDataDictionary d;
    TkrFieldDescriptor& amount = d.FieldsDescriptor().AddField(u"Amount", u"", krtInt16, 0, 0, false);
    TkrFieldValidationsDescriptor& holder = FieldValidations(amount);
    AddMinMax(amount, u"Range").SetMinAsVariant(os::Variant(1));
    holder.AddValidation(u"Fixed", &TkrNoChangeValidationDescriptor::ClassInfo);
    auto& check = static_cast<TkrSqlCheckValidationDescriptor&>(
        holder.AddValidation(u"Check", &TkrSqlCheckValidationDescriptor::ClassInfo));
    check.SetConstraint(u"Amount <> 13");
    check.SetErrorMessage(u"Unlucky");

    // The holder's class name "TkrValidationsDescriptor" of older streams reads as the field holder.
    Bytes bytes = SaveItem(amount, krEngineVersion);
    bytes = testing::ReplaceBytes(bytes, testing::ShortString("TkrFieldValidationsDescriptor"),
                                  testing::ShortString("TkrValidationsDescriptor"));
    TkrDataDictionary other;
    TkrFieldDescriptor& read = other.FieldsDescriptor().AddField(u"Amount", u"", krtInt16, 0, 0, false);
    LoadItem(read, bytes);
    ASSERT_NE(read.Validations(), nullptr);
    EXPECT_EQ(&read.Validations()->ClassType(), &TkrFieldValidationsDescriptor::ClassInfo);
    EXPECT_TRUE(read.Validations()->IsEqual(holder));
    // Index 2 is "Check", as order is kept: Range, Fixed, Check.
    auto& readCheck =
        static_cast<TkrSqlCheckValidationDescriptor&>(FieldValidations(read).ValidationDescriptor(2));
    EXPECT_EQ(readCheck.Constraint(), u"Amount <> 13");

    // The error message is a label; the condition counts.
    readCheck.SetErrorMessage(u"Other");
    EXPECT_TRUE(read.Validations()->IsEqual(holder));
    readCheck.SetConstraint(u"Amount <> 14");
    EXPECT_FALSE(read.Validations()->IsEqual(holder));
    // Both texts are restored so that the next comparison can differ only through the list of
    // validations.
    readCheck.SetConstraint(u"Amount <> 13");
    readCheck.SetErrorMessage(u"Unlucky");
    // Removal ignores case as well. The holder then has Range, Check, Fixed2 and Dummy, four
    // entries against three in the original.
    FieldValidations(read).RemoveValidation(u"fixed");
    FieldValidations(read).AddValidation(u"Fixed2", &TkrNoChangeValidationDescriptor::ClassInfo);
    FieldValidations(read).AddValidation(u"Dummy");
    EXPECT_FALSE(read.Validations()->IsEqual(holder));

    // An unknown validation class.
    Bytes unknown =
        testing::ReplaceBytes(SaveItem(holder, krEngineVersion), testing::AsciiBytes("TkrNoChange"),
                              testing::AsciiBytes("TkrNoChanXe"));
    // The altered class name has the same length, so the stream's layout stays intact and only the
    // class lookup can fail.
    EXPECT_EQ(ErrorCodeOf([&] { LoadItem(FieldValidations(read), unknown); }), 15499u);
}

}  // namespace
}  // namespace kr
