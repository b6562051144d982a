/*
 * Builds small expression trees byte by byte, runs them against in-memory records or through a
 * stream, and checks the answers and the error codes. The evaluation tests share one path: an
 * expression goes into a descriptor, the descriptor makes an engine bound to the fixture's field
 * list, and the active engine judges one freshly filled record. The stream tests instead write a
 * descriptor, rewind and read it back through the base class factory. The malformed cases start
 * from one good expression and overwrite single header or node words, so they depend on the exact
 * node layout that the fixture's helper produces.
 */
#include "engine/dictionary/simple_expression_filter.h"

#include <gtest/gtest.h>

#include "engine/dictionary/can_expr_test_support.h"
#include "engine/dictionary/core_descriptor_test_support.h"
#include "engine/dictionary/record_engine_test_support.h"
#include "platform/stream.h"
#include "platform/variant.h"

namespace kr {
namespace {

using testing::CanBuilder;

class SimpleExpressionFilter : public ::testing::Test {
  protected:
    void SetUp() override {
        // The order of these calls fixes the numbering the tests use: field nodes count from 1 (F
        // is 1, D is 4), while record values are set by index from 0 (F is 0, D is 3).
        auto& fields = Cursor.Fields();
        fields.AddField(u"F", u"", krtInt32, 0, 0, false);
        fields.AddField(u"S", u"", krtShortString, 10, 0, false);
        fields.AddField(u"W", u"", krtWideString, 10, 0, false);
        fields.AddField(u"D", u"", krtDouble, 0, 0, false);
    }
    // Whether a record with the given values passes the expression.
    bool Passes(const TkrCANExpr& aExpression,
                std::initializer_list<std::pair<int32_t, os::Variant>> aValues) {
        // Making the descriptor does not check the expression; making the engine does, so a
        // malformed tree raises here instead of returning false.
        TkrSimpleExpressionFilterDescriptor descriptor(aExpression, u"", -1);
        auto engine = TkrBaseFilterEngine::CreateFor(descriptor, &Cursor.Fields());
        // An inactive engine lets every buffer through, so without this call each expected true
        // would hold for no reason.
        engine->SetActive(true);
        // Fields that the caller does not list stay null, which is how the tests with an empty
        // value list get their null operands.
        auto record = Cursor.NewRecord();
        for (const auto& [field, value] : aValues)
            Cursor.Fields().SetFieldByIndexAsVariant(record.data(), field, value);
        return engine->MatchesBuffer(record.data());
    }
    TkrCANExpr CompareFieldWith(uint32_t aOperator, uint16_t aField, auto&& aConstant,
                                bool aCaseInsensitive = false, uint16_t aPartialLen = 0) {
        // The root must sit at offset 0, so its 16 bytes are reserved before the operands are
        // appended and filled in once their offsets are known. The field is appended in a
        // statement of its own, which puts it at 16 and the constant after it at 28; the malformed
        // cases patch words at these offsets.
        CanBuilder b;
        const uint16_t root = b.Reserve(16);
        const uint16_t field = b.Field(aField);
        b.Compare(root, aOperator, field, aConstant(b), aCaseInsensitive, aPartialLen);
        return b.Build();
    }

    testing::FakeEngineCursor Cursor;
};

TEST_F(SimpleExpressionFilter, NullsEqualEachOtherAndSortFirst) {
    CanBuilder b;
    const uint16_t root = b.Reserve(16);
    // Two separate nodes for the same field are needed, because a tree in which both operands
    // refer to one node is refused.
    b.Compare(root, canEQ, b.Field(1), b.Field(1));
    EXPECT_TRUE(Passes(b.Build(), {}));  // F = F with F null
    const auto greater = CompareFieldWith(canGT, 1, [](CanBuilder& c) { return c.Int32(5); });
    EXPECT_FALSE(Passes(greater, {}));
    EXPECT_TRUE(Passes(greater, {{0, os::Variant::FromInt32(6)}}));
    EXPECT_FALSE(Passes(greater, {{0, os::Variant::FromInt32(5)}}));
    const auto less = CompareFieldWith(canLT, 1, [](CanBuilder& c) { return c.Int32(5); });
    EXPECT_TRUE(Passes(less, {}));  // null sorts below every value
}

TEST_F(SimpleExpressionFilter, TextRules) {
    const os::Variant abcd(std::u16string(u"abcd"));
    // Field is the node number from 1. A PartialLen of 0 cuts nothing, so "abc" does not equal
    // "abcd". With 2, "abXX" and "abcd" both become "ab" and match, while LIKE on the short string
    // looks for "bc" in "ab" and fails.
    struct Case {
        uint32_t Op;
        const char* Constant;
        bool CaseInsensitive;
        uint16_t Field;
        bool Passes;
        uint16_t PartialLen = 0;
    } cases[] = {
        {canLIKE, "bc", false, 2, true},
        {canLIKE, "BC", false, 2, false},
        {canLIKE, "BC", true, 2, true},
        {canLIKE, "", false, 2, false},
        {canEQ, "abcd", false, 2, true},
        {canEQ, "abc", false, 2, false},
        {canEQ, "ABCD", true, 2, true},
        {canEQ, "ABCD", false, 2, false},
        {canGT, "abc", false, 2, true},
        {canLIKE, "bc", false, 3, true},
        {canEQ, "abcd", false, 3, true},
        {canNE, "abcd", false, 3, false},
        // A partial length cuts both sides, but a wide-string field takes part in LIKE whole.
        {canEQ, "abXX", false, 2, true, 2},
        {canEQ, "aXcd", false, 2, false, 2},
        {canLIKE, "bc", false, 2, false, 2},
        {canLIKE, "bc", false, 3, true, 2},
        {canEQ, "abXX", false, 3, true, 2},
    };
    for (const Case& c : cases) {
        const auto e = CompareFieldWith(
            c.Op, c.Field, [&](CanBuilder& b) { return b.Text(c.Constant); }, c.CaseInsensitive,
            c.PartialLen);
        // The node number is turned into the record index by subtracting 1.
        EXPECT_EQ(Passes(e, {{c.Field - 1, abcd}}), c.Passes) << c.Op << " " << c.Constant << " " << c.Field;
    }
}

TEST_F(SimpleExpressionFilter, FloatToleranceAndIncompatibleKinds) {
    // The tolerance is not purely relative: 1e-15 and 2e-15 differ by a factor of two and still
    // count as equal, because their distance is tiny. Near 1.0 a gap of 1e-13 is ignored and one
    // of 1e-9 is not.
    const auto equalTo = [&](double aConstant, double aValue) {
        return Passes(CompareFieldWith(canEQ, 4, [&](CanBuilder& b) { return b.Double(aConstant); }),
                      {{3, os::Variant::FromDouble(aValue)}});
    };
    EXPECT_TRUE(equalTo(1.0, 1.0 + 1e-13));
    EXPECT_TRUE(equalTo(1e-15, 2e-15));
    EXPECT_FALSE(equalTo(1.0, 1.0 + 1e-9));
    // An integer field against a text constant: not comparable, so only "not equal" holds.
    for (uint32_t op : {canEQ, canLT, canGT, canNE})
        EXPECT_EQ(Passes(CompareFieldWith(op, 1, [](CanBuilder& b) { return b.Text("5"); }),
                         {{0, os::Variant::FromInt32(5)}}),
                  op == canNE);
}

TEST_F(SimpleExpressionFilter, BareFieldLogicalAndUnaryNodes) {
    CanBuilder bare;
    // A field node as the root asks whether the field exists, not what it holds: the null F
    // passes, and number 9, which the cursor lacks, gives false. The expression check lets the
    // unknown number through, so it is settled only at evaluation.
    bare.Field(1);
    EXPECT_TRUE(Passes(bare.Build(), {}));
    CanBuilder missing;
    missing.Field(9);
    EXPECT_FALSE(Passes(missing.Build(), {}));

    CanBuilder b;
    // Reserved sizes follow the node kinds: 12 bytes for a binary node, 10 for a unary one and 16
    // for a comparison.
    const uint16_t root = b.Reserve(12);
    const uint16_t blank = b.Reserve(10);
    const uint16_t compare = b.Reserve(16);
    b.Unary(blank, canISBLANK, b.Field(2));
    b.Compare(compare, canEQ, b.Field(1), b.Int32(3));
    b.Binary(root, canOR, blank, compare);
    const TkrCANExpr e = b.Build();
    EXPECT_TRUE(Passes(e, {}));  // S is blank
    // S holds "x", so the blank test fails and only F = 3 can make the OR true; with F = 4 in the
    // next check both sides fail.
    EXPECT_TRUE(Passes(e, {{0, os::Variant::FromInt32(3)}, {1, os::Variant(std::u16string(u"x"))}}));
    EXPECT_FALSE(Passes(e, {{0, os::Variant::FromInt32(4)}, {1, os::Variant(std::u16string(u"x"))}}));
}

// Operands that are conditions (a comparison, a continue node) answer true without a value; comparing
// them is false for every operator and reads nothing.
TEST_F(SimpleExpressionFilter, ComparisonsOfOperandsWithoutAValueAreFalse) {
    enum Operand { kCompare, kContinue, kBoolean, kField };
    const auto operand = [](CanBuilder& b, Operand aKind) -> uint16_t {
        switch (aKind) {
            case kCompare: {
                const uint16_t node = b.Reserve(16);
                b.Compare(node, canEQ, b.Field(1), b.Field(1));
                return node;
            }
            case kContinue:
                return b.Continue(1);
            case kBoolean: {
                const uint16_t value = 1;
                return b.Const(4, &value, 2);
            }
            case kField:
                return b.Field(1);
        }
        // Not reached for the listed kinds; 0 is also the root's own offset, so using it as an
        // operand would form a cycle.
        return 0;
    };
    // The operand without a value appears on the left, on the right and on both sides, since
    // either one alone must make the comparison false.
    const std::pair<Operand, Operand> pairs[] = {{kContinue, kContinue},
                                                 {kCompare, kBoolean},
                                                 {kBoolean, kCompare},
                                                 {kContinue, kField},
                                                 {kField, kCompare}};
    // canNE matters most here: for values of incompatible kinds it answers true, but for an
    // operand without a value it must answer false. canCONST2 is a known operator, so it passes
    // the check, yet it compares nothing. Each pair runs as a comparison node and as a binary
    // node, which carries no case or partial-length words.
    for (const auto& [left, right] : pairs)
        for (uint32_t op : {canEQ, canNE, canGT, canLE, canLIKE, canCONST2})
            for (const bool asCompare : {false, true}) {
                CanBuilder b;
                const uint16_t root = b.Reserve(16);
                const uint16_t l = operand(b, left), r = operand(b, right);
                asCompare ? b.Compare(root, op, l, r) : b.Binary(root, op, l, r);
                // F is 1 and not null, so the false answer cannot come from a null field.
                EXPECT_FALSE(Passes(b.Build(), {{0, os::Variant::FromInt32(1)}}))
                    << left << " " << op << " " << right << " " << asCompare;
            }
}

TEST_F(SimpleExpressionFilter, StreamVersionsKeepTextAndCodePage) {
    const TkrCANExpr e = CompareFieldWith(canEQ, 1, [](CanBuilder& b) { return b.Int32(1); });
    // The last two rows differ only in the peer version: 45015 gets the code page, while 30001
    // gets the text without it, so the reader ends up with -1, meaning none.
    struct Case {
        std::u16string Text;
        int32_t CodePage, PeerVersion, ReadCodePage;
        uint8_t Version;
    } cases[] = {{u"", -1, 45015, -1, 1},
                 {u"F = 1", -1, 45015, -1, 3},
                 {u"F = 1", 1250, 45015, 1250, 4},
                 {u"F = 1", 1250, 30001, -1, 3}};
    for (const Case& c : cases) {
        os::BytesStream stream;
        ASSERT_EQ(
            TkrSimpleExpressionFilterDescriptor(e, c.Text, c.CodePage).WriteToStream(stream, c.PeerVersion),
            0u);
        // Reading starts at the current position, which after writing is the end of the stream.
        stream.Seek(0, os::SeekOrigin::Beginning);
        std::unique_ptr<TkrBaseFilterDescriptor> read;
        ASSERT_EQ(TkrBaseFilterDescriptor::CreateFromStream(stream, read), 0u);
        // The factory picks the class by the name in the stream; a cast to a reference throws if
        // it made another class, which fails the test.
        const auto& d = dynamic_cast<const TkrSimpleExpressionFilterDescriptor&>(*read);
        EXPECT_EQ(d.Expression(), e);
        EXPECT_EQ(d.FilterText(), c.Version == 1 ? u"" : c.Text);
        EXPECT_EQ(d.CodePage(), c.ReadCodePage);
    }
}

// Each malformed expression, and each malformed stream body, is refused with 15498.
TEST_F(SimpleExpressionFilter, MalformedExpressionsAreRefused) {
    // Bytes 0 to 9 are the header and the nodes begin at byte 10. In a comparison node the operand
    // offsets lie at 12 and 14, so 10 + 12 is the left operand of the root. The constant node
    // starts at 28 and holds its literal offset at 12.
    const TkrCANExpr good = CompareFieldWith(canEQ, 1, [](CanBuilder& b) { return b.Int32(1); });
    // Each change works on its own copy, so every case differs from the good expression in one
    // place.
    auto with = [&](auto&& aChange) {
        TkrCANExpr e = good;
        aChange(e);
        return e;
    };
    const TkrCANExpr cases[] = {
        with([](TkrCANExpr& e) {
            CanBuilder::Put(e, 2, static_cast<uint16_t>(e.size() + 1));
        }),  // total too big
        with([](TkrCANExpr& e) {
            CanBuilder::Put(e, 6, static_cast<uint16_t>(e.size()));
        }),                                                                     // node area outside
        with([](TkrCANExpr& e) { CanBuilder::Put(e, 10 + 12, 0x4000); }),       // operand outside
        with([](TkrCANExpr& e) { CanBuilder::Put(e, 10 + 12, 0); }),            // cycle to the root
        with([](TkrCANExpr& e) { CanBuilder::Put(e, 10 + 14, 16); }),           // shared node
        with([](TkrCANExpr& e) { e[10] = 99; }),                                // unknown class
        with([](TkrCANExpr& e) { e[14] = 200; }),                               // unknown operator
        with([](TkrCANExpr& e) { CanBuilder::Put(e, 10 + 28 + 12, 0x3000); }),  // literal outside
        TkrCANExpr(5, 0),                                                       // cut header
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(testing::ErrorCodeOf([&] { krValidateCANExpr(cases[i]); }), 15498u) << i;
        // The descriptor accepts and writes the bad bytes unchecked, which lets the reading side
        // be tested on its own. The factory reports the error as its return value and leaves the
        // pointer empty.
        TkrSimpleExpressionFilterDescriptor d(cases[i], u"", -1);
        os::BytesStream stream;
        d.WriteToStream(stream, 45015);
        stream.Seek(0, os::SeekOrigin::Beginning);
        std::unique_ptr<TkrBaseFilterDescriptor> read;
        EXPECT_EQ(TkrBaseFilterDescriptor::CreateFromStream(stream, read), 15498u) << i;
        EXPECT_EQ(read, nullptr);
    }
    // A tree deeper than 256 levels.
    CanBuilder deep;
    // Each round reserves the next node before filling in the current one, because the operand
    // offset must be known. The result is 301 unary nodes over a field, 302 levels in all, with
    // every node otherwise valid, so only the depth limit can refuse it.
    uint16_t node = deep.Reserve(10);
    for (int i = 0; i < 300; ++i) {
        const uint16_t next = deep.Reserve(10);
        deep.Unary(node, canNOT, next);
        node = next;
    }
    deep.Unary(node, canISBLANK, deep.Field(1));
    EXPECT_EQ(testing::ErrorCodeOf([&] { krValidateCANExpr(deep.Build()); }), 15498u);
    // Cut stream bodies: a bad version, an expression length beyond the stream.
    for (const std::vector<uint8_t>& body :
         {std::vector<uint8_t>{9, 0, 0}, std::vector<uint8_t>{1, 0xFF, 0x00, 1, 2}}) {
        os::BytesStream stream;
        // The class-name frame is one length byte followed by the characters; it must be right for
        // the factory to reach the body. The first body has version 9, outside 1 to 4; the second
        // announces 255 expression bytes but only 2 follow.
        const std::string name = "TkrSimpleExpressionFilterDescriptor";
        const auto length = static_cast<uint8_t>(name.size());
        stream.WriteBuffer(&length, 1);
        stream.WriteBuffer(name.data(), length);
        stream.WriteBuffer(body.data(), static_cast<int64_t>(body.size()));
        stream.Seek(0, os::SeekOrigin::Beginning);
        std::unique_ptr<TkrBaseFilterDescriptor> read;
        EXPECT_EQ(TkrBaseFilterDescriptor::CreateFromStream(stream, read), 15498u);
    }
}

}  // namespace
}  // namespace kr
