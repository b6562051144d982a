/*
 * Pins the value rules of expression nodes by example: type sets and promotion, three-way
 * ordering, relational operators, hashing, time offsets, segment search, sorting and the collation
 * switch node. Results are mostly checked against literal values, but two tests hold one path
 * against another: the direct double comparison against the variant one, and equality against
 * hashes and sort keys. Those two guard agreements that callers depend on, so a change to either
 * path has to be made in both. Where a call is expected to raise, ErrorOf runs it and hands back
 * the error text for matching.
 */
#include "engine/sql/expr/value_rules.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "engine/dictionary/bcd.h"
#include "engine/dictionary/locale_descriptor.h"
#include "engine/sql/expr/expr_test_support.h"
#include "platform/collation.h"
#include "platform/text.h"

namespace kr {
namespace {

using os::Variant;
using test_expr::ErrorOf;

TEST(TypeRules, SetsAndPromotion) {
    EXPECT_TRUE(IsCharacterType(krtBlobWideMemo));
    EXPECT_FALSE(IsCharacterType(krtBlob));
    EXPECT_TRUE(IsCharacterOrBlobType(krtBlobGraphic));
    EXPECT_TRUE(IsNumberType(krtRecRev));
    EXPECT_FALSE(IsNumberType(krtInterval));
    EXPECT_TRUE(IsIntegerType(krtAutoInc));
    EXPECT_FALSE(IsIntegerType(krtCurrency));
    // The addable and addend masks differ in bits 15 to 17 only, and the date type is one of
    // these, so a date passes the first test and fails the second.
    EXPECT_TRUE(IsAddableType(krtDate));
    EXPECT_FALSE(IsAddendType(krtDate));
    EXPECT_FALSE(IsAddableType(krtBoolean));
    // An ordinal of 32 or more has no bit in the mask. The range check in krInTypeMask answers
    // false before the shift, which would be undefined for a count of 40 on a 32-bit value.
    EXPECT_FALSE(IsNumberType(static_cast<TkrFieldType>(40)));

    struct Case {
        TkrFieldType a, b, result;
    };
    // The integer rule comes before the equal-type rule: Int32 with Int32 widens to Int64, while
    // Double with Double stays Double. A single integer operand yields to the other type, and two
    // different non-integer types meet in Double, even Currency with BCD.
    for (const Case& c : {Case{krtInt32, krtInt32, krtInt64}, Case{krtWord16, krtCurrency, krtCurrency},
                          Case{krtSingle, krtExtended, krtDouble}, Case{krtCurrency, krtBCD, krtDouble},
                          Case{krtDouble, krtDouble, krtDouble}, Case{krtInt8, krtFmtBCD, krtFmtBCD}})
        EXPECT_EQ(CommonNumericType(c.a, c.b), c.result) << int(c.a) << " " << int(c.b);
    // Operand order matters here: swapping the two arguments changes the answer, so callers must
    // not normalise the order of a pair.
    EXPECT_EQ(CommonCharacterType(krtShortString, krtChar), krtShortString);
    EXPECT_EQ(CommonCharacterType(krtChar, krtShortString), krtNullString);
    EXPECT_EQ(CommonCharacterType(krtWideChar, krtBlobMemo), krtBlobWideMemo);
    EXPECT_EQ(CommonFieldType(krtInt16, krtDouble), krtDouble);
    // A date and an integer belong to no common family, so the first type is returned unchanged.
    EXPECT_EQ(CommonFieldType(krtDate, krtInt32), krtDate);
    EXPECT_TRUE(SecondTypePropagates(krtInt32, krtDouble));
    EXPECT_FALSE(SecondTypePropagates(krtDouble, krtInt32));
}

TEST(ValueComparison, OrderingCodes) {
    const Variant null = Variant::Null();
    struct Case {
        Variant l, r;
        int expected;
    };
    // The integer rows fail if operands are compared after a 32-bit or bitwise conversion:
    // 4000000000 read as signed is -294967296, below -1, and Int8 -1 has the same byte as UInt8
    // 255. The last row shows that this ordering applies no tolerance: a gap of 5e-11 still gives
    // less, although roEQ accepts the same pair.
    const Case cases[] = {
        {Variant::FromUInt32(4000000000u), Variant::FromInt32(-1), krCmpGreater},
        {Variant::FromInt8(-1), Variant::FromUInt8(255), krCmpLess},
        {Variant::FromInt64(5), Variant::FromInt16(5), krCmpEqual},
        {Variant(false), Variant(true), krCmpLess},
        {Variant(u"B"), Variant(u"a"), krCmpLess},  // code units with locale 0
        {Variant(u"ab"), Variant(u"abc"), krCmpLess},
        {null, Variant(1), krCmpNull},
        {Variant(1.0), Variant(1.0 + 5e-11), krCmpLess},
    };
    for (const Case& c : cases) EXPECT_EQ(krCompareVariants(c.l, c.r, 0, 0), c.expected) << int(c.l.Type());
    EXPECT_EQ(krCompareVariantsNullsEqual(null, null, 0, 0), krCmpEqual);
    // Only a pair of NULLs becomes equal; a single NULL still gives 3 and is not ordered below the
    // value.
    EXPECT_EQ(krCompareVariantsNullsEqual(null, Variant(1), 0, 0), krCmpNull);
    // With a locale the collation decides: 'a' before 'B'.
    EXPECT_EQ(krCompareVariants(Variant(u"a"), Variant(u"B"), 1033, 0), krCmpLess);
}

TEST(ValueComparison, RelationalOperatorsWithTolerances) {
    // The equality tolerance is 1e-10, so a gap of 5e-11 lies inside it and one of 2e-10 outside.
    const Variant one(1.0), near(1.0 + 5e-11), far(1.0 + 2e-10);
    EXPECT_TRUE(CompareByRelOp(roEQ, one, near, 0, 0));
    EXPECT_FALSE(CompareByRelOp(roNE, one, near, 0, 0));
    EXPECT_FALSE(CompareByRelOp(roEQ, one, far, 0, 0));
    // The same pair therefore satisfies both roEQ and roL, so code must not assume that these
    // operators exclude each other.
    EXPECT_TRUE(CompareByRelOp(roL, one, near, 0, 0));  // order operators stay exact
    // Half a millisecond is about 5.8e-9 days. Doubles near 45000 are about 7e-12 apart, so the
    // difference survives the addition and the exact roGE sees it.
    const double halfMs = krDateTolerance() / 2;
    const Variant d1 = Variant::FromDate(45000.5), d2 = Variant::FromDate(45000.5 + halfMs);
    EXPECT_TRUE(CompareByRelOp(roEQ, d1, d2, 0, 0));
    EXPECT_FALSE(CompareByRelOp(roGE, d1, d2, 0, 0));
    EXPECT_TRUE(CompareByRelOp(roEQ, Variant(true), Variant::FromInt64(1), 0, 0));
    // Equality with a Boolean does not mean "nonzero is true": 1 matches true and 2 does not.
    EXPECT_FALSE(CompareByRelOp(roEQ, Variant(true), Variant::FromInt64(2), 0, 0));
    EXPECT_FALSE(CompareByRelOp(roEQ, os::Currency{10001}, os::Currency{10000}, 0, 0));
    // roNE is in the list on purpose: with a NULL operand it is false just like roEQ, so neither
    // may be computed as the negation of the other.
    for (TkrSqlRelOp op : {roEQ, roLE, roL, roG, roGE, roNE})
        EXPECT_FALSE(
            CompareFieldValues(op, Variant::Null(), Variant(1), nullptr, nullptr, false, false, false));
    // Both operands are non-NULL, so the NULL rule cannot answer first and the operator itself is
    // what gets rejected.
    EXPECT_NE(ErrorOf([] {
                  CompareFieldValues(roNone, Variant(1), Variant(1), nullptr, nullptr, false, false, false);
              }).find(u"Assertion failure"),
              std::u16string::npos);
}

// The direct comparison of a Double answers as CompareByRelOp does for the pair of variants, whatever the
// kind on the right: NaN, signed zeros, infinities, values inside the equality tolerance and integers a
// double cannot hold exactly.
TEST(ValueComparison, DirectDoubleComparisonAnswersAsTheVariants) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const double big = 9007199254740993.0;  // 2^53 + 1 rounds to 2^53
    // Several values sit at the edge between the two modes. 1e-11 equals a Double 0 by tolerance
    // but not an Int32 0, which is compared exactly; 12499.999999999999 stands in the same
    // relation to 12500.
    const std::vector<double> lefts = {nan,   -0.0,     0.0, 1e-11, -1e-11, 1.0,  12499.999999999999,
                                       12500, 12500.25, big, -inf,  inf,    1e300};
    std::vector<Variant> rights = {
        Variant::FromInt32(0),      Variant::FromInt32(12500),       Variant::FromInt64(9007199254740993LL),
        Variant::FromInt64(-1),     Variant::FromInt16(1),           Variant::FromUInt8(1),
        Variant::FromUInt64(12500), Variant::FromUInt32(4294967295u)};
    // Each left value also serves as a Double on the right, which covers NaN on both sides.
    // Against a Double, NaN satisfies roLE and roGE but not roEQ; a NaN on the left of an integer
    // satisfies only roNE, roG and roGE.
    for (const double d : lefts) rights.push_back(Variant::FromDouble(d));
    for (const TkrSqlRelOp op : {roEQ, roNE, roL, roLE, roG, roGE}) {
        for (const Variant& right : rights) {
            TkrDoubleComparison comparison;
            // The assertion ends the test if preparation fails. An untouched comparison still
            // holds roNone, which krCompareDouble would treat as roGE against 0 through its
            // default branch.
            ASSERT_TRUE(krPrepareDoubleComparison(op, right, comparison)) << right.Type();
            for (const double left : lefts)
                EXPECT_EQ(krCompareDouble(comparison, left),
                          CompareByRelOp(op, Variant::FromDouble(left), right, 0, 0))
                    << "op " << op << ", " << left << " against " << os::Utf16ToUtf8(right.AsString())
                    << " of kind " << right.Type();
        }
    }
    // Kinds with rules of their own keep the variant path, and so do the operators that are no order.
    TkrDoubleComparison comparison;
    // roL is an accepted operator, so these refusals come from the right operand alone; the two
    // checks after the loop reverse this with an accepted Double.
    for (const Variant& right :
         {Variant(1.5f), Variant(true), Variant(os::Currency{10000}), Variant(u"1"), Variant::Null()})
        EXPECT_FALSE(krPrepareDoubleComparison(roL, right, comparison)) << right.Type();
    EXPECT_FALSE(krPrepareDoubleComparison(roBeginsWith, Variant::FromDouble(1), comparison));
    EXPECT_FALSE(krPrepareDoubleComparison(roNone, Variant::FromDouble(1), comparison));
}

TEST(ValueComparison, PaddingAndBinary) {
    const Variant abc(u"abc"), padded(u"abc  "), tabbed(u"abc\t");
    EXPECT_TRUE(CompareFieldValues(roEQ, padded, abc, nullptr, nullptr, true, false, false));
    EXPECT_FALSE(CompareFieldValues(roEQ, padded, abc, nullptr, nullptr, false, false, false));
    // Padding strips U+0020 only, so the trailing tab keeps the texts different even with both
    // sides marked.
    EXPECT_FALSE(CompareFieldValues(roEQ, tabbed, abc, nullptr, nullptr, true, true, false));
    EXPECT_EQ(TrimTrailingBlanks(u"a b  "), u"a b");
    // A byte array against a text compares bytes and never asks for the locales.
    TkrLocaleDescriptor german(nullptr), french(nullptr);
    german.SetLocale(1031);
    french.SetLocale(1036);
    const Variant bytes(std::vector<uint8_t>{'a', 'b'});
    EXPECT_TRUE(CompareFieldValues(roEQ, bytes, Variant(u"ab"), &german, &french, false, false, false));
    // The bytes are a proper prefix of the text's bytes, and the shorter prefix orders first.
    EXPECT_TRUE(CompareFieldValues(roL, bytes, Variant(u"abc"), &german, &french, false, false, false));
    // Identical texts still raise, because the locale check does not depend on the values.
    EXPECT_EQ(ErrorOf([&] { CompareFieldValues(roEQ, abc, abc, &german, &french, false, false, false); }),
              u"Incompatible locales");
    french.SetIsDefaultStringLiteralLocale(true);
    EXPECT_TRUE(CompareFieldValues(roEQ, abc, abc, &german, &french, false, false, false));
    uint32_t locale = 0, flags = 0;
    // The literal default is passed first and still yields to the other descriptor, so the choice
    // does not simply follow operand order.
    ResolveCompareLocale(&french, &german, locale, flags);
    EXPECT_EQ(locale, german.Locale());
}

// One collation: whatever a comparison finds equal has one sort key and one hash, under both the
// switches of a descriptor and the flags of a resolved comparison.
TEST(ValueComparison, EqualityHashAndSortKeyAgree) {
    TkrLocaleDescriptor accents(nullptr);
    accents.SetLocale(1033);
    accents.SetIgnoreNonSpace(true);
    const std::pair<std::u16string, std::u16string> equalPairs[] = {{u"resume", u"r\u00e9sum\u00e9"},
                                                                    {u"Noel", u"No\u00ebl"}};
    uint8_t buffer[256];
    for (const auto& [a, b] : equalPairs) {
        EXPECT_TRUE(
            CompareFieldValues(roEQ, Variant(a), Variant(b), &accents, &accents, false, false, false));
        // One side builds its key in the caller's buffer and the other in one taken for the call.
        // The hashes agree only while the key fits the 256 bytes, since a longer key is hashed
        // over just the part that fits.
        EXPECT_EQ(HashVariantValue(Variant(a), &accents, buffer, sizeof buffer),
                  HashVariantValue(Variant(b), &accents, nullptr, 0));
        EXPECT_EQ(os::GetSortKey(1033, accents.Flags(), a), os::GetSortKey(1033, accents.Flags(), b));
    }
    const uint32_t ignoreCase = os::NORM_IGNORECASE;
    EXPECT_TRUE(CompareByRelOp(roEQ, Variant(u"Hello"), Variant(u"hELLO"), 1033, ignoreCase));
    EXPECT_EQ(HashWideText(u"Hello", 1033, ignoreCase, nullptr, 0),
              HashWideText(u"hELLO", 1033, ignoreCase, nullptr, 0));
    EXPECT_EQ(os::GetSortKey(1033, ignoreCase, u"Hello"), os::GetSortKey(1033, ignoreCase, u"hELLO"));
    // Without the switch the pair differs everywhere.
    EXPECT_FALSE(CompareByRelOp(roEQ, Variant(u"Hello"), Variant(u"hELLO"), 1033, 0));
    EXPECT_NE(os::GetSortKey(1033, 0, u"Hello"), os::GetSortKey(1033, 0, u"hELLO"));
    // A buffer too small for the key still gives a hash, computed within the buffer.
    uint8_t tiny[2];
    HashWideText(u"a rather long text", nullptr, tiny, sizeof tiny);
}

TEST(ValueHashing, ByKind) {
    EXPECT_EQ(HashVariantValue(Variant::Null(), nullptr, nullptr, 0), 0u);
    EXPECT_EQ(HashVariantValue(Variant(true), nullptr, nullptr, 0), 0xFFFFFFFFu);
    // Folding the halves of -1 would give 0; the expected value is that of a 32-bit -1. The fold
    // shows in 0x100000002 below, where 2 xor 1 gives 3.
    EXPECT_EQ(HashVariantValue(Variant::FromInt64(-1), nullptr, nullptr, 0), 0xFFFFFFFFu);
    // Int16 -2 and UInt16 0xFFFE share their bits but not their value, so one is sign-extended and
    // the other zero-extended.
    EXPECT_EQ(HashVariantValue(Variant::FromInt16(-2), nullptr, nullptr, 0), 0xFFFFFFFEu);
    EXPECT_EQ(HashVariantValue(Variant::FromUInt16(0xFFFE), nullptr, nullptr, 0), 0xFFFEu);
    EXPECT_EQ(HashVariantValue(Variant::FromInt64(0x100000002LL), nullptr, nullptr, 0), 3u);
    // Equal numbers of different kinds hash alike (the DISTINCT value set and the hash join rely on it).
    const uint32_t minus14 = HashVariantValue(Variant(int32_t{-14}), nullptr, nullptr, 0);
    for (const Variant& v :
         {Variant::FromInt64(-14), Variant::FromInt16(-14), Variant(-14.0), Variant(static_cast<float>(-14)),
          Variant(os::Currency::FromScaled(-140000)), krFmtBcdToVariant(krInt64ToFmtBcd(-14))})
        EXPECT_EQ(HashVariantValue(v, nullptr, nullptr, 0), minus14) << os::Utf16ToUtf8(v.AsString());
    EXPECT_EQ(HashVariantValue(Variant(2.5), nullptr, nullptr, 0),
              HashVariantValue(Variant(os::Currency::FromScaled(25000)), nullptr, nullptr, 0));
    const uint8_t bytes[] = {1, 2, 0, 7};
    // Byte 1 makes the hash 1; rotating gives 2, and xor with byte 2 gives 0. The zero byte ends
    // the run, so the 7 never counts.
    EXPECT_EQ(RotateXorHash(bytes, sizeof bytes), (1u << 1) ^ 2u);
}

TEST(TimeOffset, CarriesIntoTheDay) {
    const double day = os::EncodeDate(2024, 3, 10);
    struct Case {
        double from;
        int32_t h, m, s, ms;
        double expected;
    };
    // A carry can run through every component: 0.200 s less 300 ms leaves 900 ms and borrows from
    // second, minute, hour and day. It can also exceed one unit, as 49 hours are two days and one
    // hour.
    const Case cases[] = {
        {day + os::EncodeTime(23, 30, 0, 0), 1, 0, 0, 0, day + 1 + os::EncodeTime(0, 30, 0, 0)},
        {day + os::EncodeTime(0, 10, 0, 0), 0, -45, 0, 0, day - 1 + os::EncodeTime(23, 25, 0, 0)},
        {day, 0, 0, 0, 1500, day + os::EncodeTime(0, 0, 1, 500)},
        {day + os::EncodeTime(0, 0, 0, 200), 0, 0, 0, -300, day - 1 + os::EncodeTime(23, 59, 59, 900)},
        {day, 49, 0, 0, 0, day + 2 + os::EncodeTime(1, 0, 0, 0)},
    };
    // 1e-9 days is about 0.09 ms, which absorbs rounding but still catches an error of one
    // millisecond.
    for (const Case& c : cases) EXPECT_NEAR(AddTimeOffset(c.from, c.h, c.m, c.s, c.ms), c.expected, 1e-9);
}

TEST(TextHelpers, PositionsAndSegments) {
    EXPECT_EQ(WideTextIndex(u"", u""), 1);
    EXPECT_EQ(WideTextIndex(u"lo", u"hello"), 4);
    EXPECT_EQ(WideTextIndex(u"x", u"hello"), 0);
    EXPECT_EQ(WideCharIndex(u'l', u"hello"), 3);
    EXPECT_EQ(WideCharIndex(u'l', u""), 0);
    const std::u16string text = u"abcabd";
    // The segment matches at offset 3 and the result is the offset behind it, 3 + 3 = 6, unlike
    // the 1-based start positions above.
    EXPECT_EQ(FindExactSegment(u"abd", 3, text.data(), 6, 0), 6);
    // The '_' in the mask makes the second position match any character, so the '?' in the segment
    // is never compared.
    EXPECT_EQ(FindMaskedSegment(u"a?d", u"a_d", 3, text.data(), 6, 0), 6);
    EXPECT_EQ(FindExactSegment(u"abx", 3, text.data(), 6, 0), -1);
    // Only one character is left at offset 5, fewer than the segment's three. That raises instead
    // of returning -1, so callers must check the remaining length first.
    EXPECT_NE(ErrorOf([&] { FindExactSegment(u"abc", 3, text.data(), 6, 5); }).find(u"Assertion failure"),
              std::u16string::npos);
}

TEST(SortHelpers, SortInPlace) {
    std::vector<double> values = {5, 1, 4, 1, 3, 9, 2};
    // The upper bound is the last index, not the count: 6 for seven elements.
    SortDoubles(values, 0, 6);
    EXPECT_EQ(values, (std::vector<double>{1, 1, 2, 3, 4, 5, 9}));
    std::vector<Variant> variants = {Variant(3), Variant(1.5), Variant::FromInt64(2)};
    SortNumericVariants(variants, 0, 2);
    // Values are read with AsDouble because sorting may store a moved element as a double, so its
    // original kind cannot be relied on.
    EXPECT_EQ(variants[0].AsDouble(), 1.5);
    EXPECT_EQ(variants[2].AsDouble(), 3.0);
}

TEST(CompareFlagsNode, TextStreamAndCopies) {
    test_expr::RegisterExprTestClasses();
    TkrSqlCompareFlags flags(nullptr);
    flags.FIgnoreKanaType = true;
    flags.FUseStringSort = true;
    // Each clause brings its own leading blank, and switches that are off add nothing.
    EXPECT_EQ(flags.ToString(), u" IGNORE KANA TYPE USE STRING SORT");
    const std::vector<uint8_t> bytes = test_expr::StreamOf(flags);
    // Frame, then the five switches in the order kana type, non-space, symbols, width, string sort.
    ASSERT_GE(bytes.size(), 5u);
    // Counting from the end keeps the check independent of the frame's length.
    EXPECT_EQ(std::vector<uint8_t>(bytes.end() - 5, bytes.end()), (std::vector<uint8_t>{1, 0, 0, 0, 1}));
    const auto loaded = test_expr::ReadBack(bytes, nullptr);
    EXPECT_TRUE(loaded->Equals(flags));
    const auto clone = flags.Clone(nullptr);
    EXPECT_TRUE(clone->Equals(flags));
    TkrSqlNullLiteral other(nullptr);
    // ErrorOf returns this marker when the call completes, so the check requires only that
    // assigning from another node class raises, whatever the message.
    EXPECT_NE(ErrorOf([&] { clone->Assign(other); }), u"(nothing raised)");
}

}  // namespace
}  // namespace kr
