/*
 * Exercises the column definition list and the index column definition without a database. Args
 * builds short definitions, and MessageOf turns an expected exception into its text for
 * comparison. The list tests cover adding, name lookup, refused definitions and type coercion with
 * and without locales; the last test checks which key descriptor kind follows from locale and
 * flags.
 */
#include "engine/sql/proxy/sql_field_defs.h"

#include <gtest/gtest.h>

#include "engine/sql/tree/sql_node.h"
#include "platform/exceptions.h"
#include "platform/text.h"

namespace kr {
namespace {

TkrSqlFieldDefArgs Args(std::u16string_view aName, TkrFieldType aType, int32_t aUnits = 0, int32_t aDec = 0) {
    TkrSqlFieldDefArgs args;
    args.aName = aName;
    args.aType = aType;
    args.aUnit = aUnits;
    args.aDec = aDec;
    return args;
}

// Returns a fixed text if nothing is thrown, so a missing exception shows up as a message
// mismatch. Exceptions outside the two handled families pass on to the test framework.
std::u16string MessageOf(const std::function<void()>& aAction) {
    try {
        aAction();
    } catch (const EkrBaseException& e) {
        return e.GetErrorString();
    } catch (const os::Exception& e) {
        return e.Message();
    }
    return u"(nothing raised)";
}

TEST(SqlFieldDefList, StringsWithoutSizeGet255UnitsAndNamesAreUniqueWithoutCase) {
    TkrSqlFieldDefList list;
    list.AddField(Args(u"Name", krtWideString));
    list.AddField(Args(u"Code", krtNullString, 10));
    // Inserting at the front moves Name to position 1 and Code to position 2; the checks below
    // rely on that order.
    list.InsertField(0, Args(u"Id", krtInt32));
    ASSERT_EQ(list.Count(), 3);
    EXPECT_EQ(list.GetField(0).fdName, u"Id");
    EXPECT_EQ(list.GetField(1).fdUnits, 255);
    EXPECT_EQ(list.GetField(2).fdUnits, 10);
    EXPECT_TRUE(list.FieldExists(u"NAME"));
    EXPECT_EQ(MessageOf([&] { list.AddField(Args(u"NAME", krtInt32)); }),
              u"String list does not allow duplicates");
    // The refused duplicate must not have left a record behind.
    EXPECT_EQ(list.Count(), 3);

    // Code was shifted by the insertion, so this also shows that lookup by name still reaches the
    // right record.
    list.SetRequired(u"code");
    EXPECT_TRUE(list.GetField(2).fdRequired);
    EXPECT_EQ(MessageOf([&] { list.SetRequired(u"nosuch"); }), u"Column not found:\"nosuch\"");
}

TEST(SqlFieldDefList, AutoIncStartAndStepMustBePositive) {
    TkrSqlFieldDefList list;
    TkrSqlFieldDefArgs args = Args(u"A", krtAutoInc);
    // Start and step are both 1 here, the defaults of the arguments, and the definition is
    // accepted.
    list.AddField(args);
    args.aName = u"B";
    // One value is 0 at a time, so each message can be tied to its own check.
    args.aIncStart = 0;
    args.aIncStep = 5;
    EXPECT_EQ(MessageOf([&] { list.AddField(args); }), u"AutoInc start needs to be larger than 0");
    args.aIncStart = 3;
    args.aIncStep = 0;
    EXPECT_EQ(MessageOf([&] { list.AddField(args); }), u"AutoInc step needs to be larger than 0");
    // Column A alone remains, as both refused definitions raised before being stored.
    EXPECT_EQ(list.Count(), 1);
}

TEST(SqlFieldDefList, CoerceTypesWidensToTheCommonType) {
    TkrSqlFieldDefList left, right;
    left.AddField(Args(u"a", krtInt32));
    left.AddField(Args(u"b", krtNullString, 10));
    // This column has 1 decimal on the left and 0 on the right, so the padding must fall back to
    // 0. Column a runs the opposite way: 0 and 2 must give 2, because it is numeric.
    left.AddField(Args(u"c", krtNullString, 5, 1));
    right.AddField(Args(u"x", krtDouble, 0, 2));
    right.AddField(Args(u"y", krtWideString, 20));
    right.AddField(Args(u"z", krtNullString, 5, 0));
    // The checks look at the left list, the one that CoerceTypes changes.
    left.CoerceTypes(right);
    EXPECT_EQ(left.GetField(0).fdType, krtDouble);
    EXPECT_EQ(left.GetField(0).fdDecimals, 2);
    EXPECT_EQ(left.GetField(1).fdType, krtWideString);
    EXPECT_EQ(left.GetField(1).fdUnits, 20);
    EXPECT_EQ(left.GetField(2).fdDecimals, 0) << "character decimals stay only when both sides pad";

    // The message names the left type and field before the right ones, so swapping the two lists
    // would change the text.
    TkrSqlFieldDefList ints, texts;
    ints.AddField(Args(u"n", krtInt32));
    texts.AddField(Args(u"s", krtNullString, 4));
    EXPECT_EQ(MessageOf([&] { ints.CoerceTypes(texts); }),
              u"Union/except/intersect error: Types INTEGER and CHARACTER are not compatible. Fields n / s");
}

// Each text type meets a text of another locale as its wide form without a locale, and one of the same
// locale as it is; a number column beside them is untouched.
TEST(SqlFieldDefList, CoerceTypesWidensTextsOfDifferentLocales) {
    // The third descriptor shares locale 1055 with the first and differs in a compare flag alone,
    // which shows that an equal locale id is not enough for two texts to agree.
    TkrLocaleDescriptor turkish(nullptr), russian(nullptr), turkishIgnoringWidth(nullptr);
    turkish.SetLocale(1055);
    russian.SetLocale(1049);
    turkishIgnoringWidth.SetLocale(1055);
    turkishIgnoringWidth.SetIgnoreWidth(true);
    struct Case {
        TkrFieldType Type;
        const TkrLocaleDescriptor* Other;
        TkrFieldType Result;
        bool KeepsLocale;
    } cases[] = {
        {krtNullString, &russian, krtWideString, false},
        {krtShortString, &russian, krtWideString, false},
        {krtChar, &russian, krtWideChar, false},
        {krtBlobMemo, &russian, krtBlobWideMemo, false},
        {krtWideString, &russian, krtWideString, false},
        {krtNullString, &turkishIgnoringWidth, krtWideString, false},
        {krtNullString, nullptr, krtWideString, false},
        {krtNullString, &turkish, krtNullString, true},
        {krtChar, &turkish, krtChar, true},
        {krtBlobMemo, &turkish, krtBlobMemo, true},
    };
    // The left text always carries locale 1055 and the case supplies the right one. With 1049 a
    // krtNullString column becomes krtWideString and loses its locale; with 1055 on both sides it
    // keeps both. A krtWideString column keeps its type but still drops the locale, and a right
    // side with no locale counts as different.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "type " << c.Type << " locale " << (c.Other ? c.Other->Locale() : 0u));
        TkrSqlFieldDefList left, right;
        // The number column occupies position 0, so the text under test is at position 1.
        left.AddField(Args(u"n", krtInt32));
        right.AddField(Args(u"m", krtInt32));
        left.AddField(Args(u"t", c.Type, 10), &turkish);
        right.AddField(Args(u"u", c.Type, 30), c.Other);
        left.CoerceTypes(right);
        EXPECT_EQ(left.GetField(0).fdType, krtInt32);
        EXPECT_EQ(left.GetField(1).fdType, c.Result);
        // The larger of 10 and 30 is taken for string types; the other text types in the table are
        // left out of this check.
        if (krFieldTypeIn(c.Type, krStringFieldTypes)) {
            EXPECT_EQ(left.GetField(1).fdUnits, 30);
        }
        // Must stop the test on a mismatch, since the next check reads through the pointer.
        ASSERT_EQ(left.GetField(1).fdLocaleDesc != nullptr, c.KeepsLocale);
        if (c.KeepsLocale) {
            EXPECT_EQ(left.GetField(1).fdLocaleDesc->Locale(), 1055u);
        }
    }
}

TEST(SqlIndexFieldDef, DescriptorKindFollowsLocaleAndFlags) {
    struct Case {
        uint32_t Locale;
        bool IgnoreCase;
        uint32_t Flags;
        TkrSqlKeyFieldDescriptorType Expected;
    };
    // The first two rows use the default locale ids, where ignoring case alone raises plain to
    // simple text. In the third, locale 1033 forces the extended kind although case is ignored
    // too. In the last two, a single flag bit is enough under a default locale.
    const Case cases[] = {
        {0, false, 0, kfdtPlain},
        {2048, true, 0, kfdtSimpleText},
        {1033, true, 0, kfdtExtendedText},
        {0, false, 0x1000, kfdtExtendedText},
        {2048, false, 0x20000, kfdtExtendedText},
    };
    for (const Case& c : cases) {
        TkrIndexFieldDef def(0, false, c.IgnoreCase, c.Flags, c.Locale, nbTop);
        EXPECT_EQ(def.DescriptorTypeNeeded(), c.Expected) << c.Locale << " " << c.Flags;
    }
    // Sets five flag bits at once with case sensitivity left on, and expects each of the five
    // members to be true.
    TkrIndexFieldDef flags(2, true, false, 0x2 | 0x4 | 0x1000 | 0x10000 | 0x20000, 0, nbBottom);
    EXPECT_TRUE(flags.ifdIgnoreNonSpace && flags.ifdIgnoreSymbols && flags.ifdUseStringSort &&
                flags.ifdIgnoreKanaType && flags.ifdIgnoreWidth);
}

}  // namespace
}  // namespace kr
