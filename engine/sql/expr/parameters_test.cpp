/*
 * Exercises query parameters: how a TkrSqlFacParm takes its index from the statement and how type,
 * size, text and value are then read from the slot of that index in the statement's
 * TkrSqlParameterValues. The tests build parameters first and point Statement.Values at a list
 * before reading, because a parameter holds an index, not a value. Several tests refill the list
 * to show that the same parameter follows the new contents. Envelope makes the byte form of a
 * typed value, which a Blob slot may carry and which a parameter unpacks to the inner type, and
 * damaged envelopes must end in an error message.
 */
#include "engine/sql/expr/parameters.h"

#include <gtest/gtest.h>

#include "engine/foundation/typed_values.h"
#include "engine/sql/expr/expr_test_support.h"

namespace kr {
namespace {

using os::Variant;
using test_expr::ErrorOf;

// An envelope as a client writes it: the marker string, the type and, for ShortString, length and text.
std::vector<uint8_t> Envelope(int32_t aType, int32_t aLength, std::string_view aText) {
    os::BytesStream stream;
    {
        // The inner block ends the writer's life before the raw text is appended, so whatever its
        // destructor still does to the stream comes ahead of the text.
        TkrWriter writer(stream);
        writer.WriteString(u"krenv");
        writer.WriteInteger(aType);
        // A length is written for krtShortString alone, so Envelope(krtInt32, 0, "") ends right
        // after the type and its length argument has no effect.
        if (aType == krtShortString) writer.WriteInteger(aLength);
    }
    stream.Write(aText.data(), static_cast<int64_t>(aText.size()));
    return stream.TakeBytes();
}

// Adds a supply of parameters and a value list to the expression fixture. Each test gets a fresh
// fixture, so parameter indexes start at 0 again.
class ParameterTest : public test_expr::ExprFixture {
  protected:
    TkrSqlFacParm& NewParm() {
        Parms.push_back(std::make_unique<TkrSqlFacParm>(&Statement));
        return *Parms.back();
    }
    // Held by pointer, so references handed out by NewParm stay valid when the vector grows.
    std::vector<std::unique_ptr<TkrSqlFacParm>> Parms;
    // Has no effect until a test stores its address in Statement.Values; the first test relies on
    // that to see parameters without values.
    TkrSqlParameterValues Values;
};

TEST_F(ParameterTest, IndexesAndTextBeforeValues) {
    TkrSqlFacParm& p0 = NewParm();
    TkrSqlFacParm& p1 = NewParm();
    TkrSqlFacParm& p2 = NewParm();
    EXPECT_EQ(p0.ParmIndex(), 0);
    EXPECT_EQ(p1.ParmIndex(), 1);
    EXPECT_EQ(p2.ParmIndex(), 2);
    EXPECT_EQ(p1.ToString(), u" ? /* 1 */");
    // With no value list the type falls back to krtInterval and the value is empty; asking is no
    // error as long as the statement counts markers.
    EXPECT_EQ(p1.GetType(&Context), krtInterval);
    EXPECT_TRUE(p1.GetValue(&Context).IsEmpty());
    const auto clone = p1.Clone(&Statement);
    EXPECT_EQ(static_cast<TkrSqlFacParm&>(*clone).ParmIndex(), 1);
    // Three parameters and one clone make 4: cloning moves the statement's count on, yet the clone
    // keeps index 1 of its source and so reads the same slot.
    EXPECT_EQ(Statement.Count, 4);
    EXPECT_TRUE(clone->Equals(p1));
    // Without a statement that counts markers no values can exist.
    TkrSqlFacParm orphan(nullptr);
    EXPECT_EQ(
        ErrorOf([&] { orphan.GetType(&Context); }),
        u"No parameter values specified for query. Verify that the parameters listed in the TkrQuery.Params "
        u"property matches the parameters specified in the TkrQuery.SQL  property.");
    EXPECT_EQ(ErrorOf([&] { test_expr::StreamOf(p0); }), u":-style parameter references cannot be streamed");
}

TEST_F(ParameterTest, TypesValuesAndSizes) {
    Statement.Values = &Values;
    TkrSqlFacParm& text = NewParm();
    TkrSqlFacParm& null = NewParm();
    TkrSqlFacParm& blob = NewParm();
    TkrSqlFacParm& nullBlob = NewParm();
    TkrSqlFacParm& date = NewParm();
    // Slots are filled in the order in which the parameters were made, since the position in the
    // list is the parameter's index.
    Values.Add(Variant(u"ab'cd"), krtWideString);
    Values.Add(Variant::Null(), krtWideString);
    Values.Add(Variant(std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}), krtBlob);
    Values.Add(Variant::Null(), krtBlob);
    Values.Add(Variant::FromDate(os::EncodeDate(2024, 3, 4) + os::EncodeTime(5, 6, 7, 8)), krtDateTime);
    EXPECT_EQ(text.GetType(&Context), krtWideString);
    EXPECT_EQ(text.GetSize(&Context), 5);
    // As text the value becomes an SQL literal, so the quote inside is doubled; the size of 5
    // above counts the characters of ab'cd without that doubling.
    EXPECT_EQ(text.ToString(), u"'ab''cd'");
    EXPECT_EQ(null.GetSize(&Context), 0);
    EXPECT_EQ(blob.GetType(&Context), krtBlob);
    EXPECT_EQ(blob.GetSize(&Context), 8);
    // A NULL in a Blob slot reports krtInterval, the same type as a parameter without values,
    // whereas the filled Blob slot before it reports krtBlob.
    EXPECT_EQ(nullBlob.GetType(&Context), krtInterval);
    EXPECT_EQ(date.ToString(), u" TIMESTAMP '2024-03-04 05:06:07.008'");
    EXPECT_EQ(text.GetTitle(false), u"PARAM");
    // A later execution reads whatever the statement layer put into the slot.
    Values.Clear();
    Values.Add(Variant(u"x"), krtWideString);
    EXPECT_EQ(text.GetValue(&Context).AsString(), u"x");
}

TEST_F(ParameterTest, UnaryMinus) {
    Statement.Values = &Values;
    auto& numeric = NewExpr();
    TkrSqlTerm& t1 = AddTerm(numeric);
    // The index is taken at construction, through the term that is the parent. This one gets 0 and
    // parm2 gets 1, which fixes the order of the two Add calls below.
    auto parm = std::make_unique<TkrSqlFacParm>(&t1);
    parm->SetUnaryMinus(true);
    t1.AddFactor(std::move(parm));
    auto& text = NewExpr();
    TkrSqlTerm& t2 = AddTerm(text);
    auto parm2 = std::make_unique<TkrSqlFacParm>(&t2);
    parm2->SetUnaryMinus(true);
    t2.AddFactor(std::move(parm2));
    Values.Add(Variant(5), krtInt32);
    Values.Add(Variant(u"abc"), krtWideString);
    EXPECT_EQ(numeric.GetValue(&Context).AsInt32(), -5);
    // The minus on a text fails as soon as the type is asked for, before a value is computed, and
    // the message quotes the operand's text.
    EXPECT_EQ(ErrorOf([&] { text.GetType(&Context); }),
              u"Error in statement: Operator/operand mismatch  [ - 'abc']");
}

TEST_F(ParameterTest, Envelopes) {
    Statement.Values = &Values;
    TkrSqlFacParm& shortString = NewParm();
    TkrSqlFacParm& empty = NewParm();
    TkrSqlFacParm& integer = NewParm();
    Values.Add(Variant(Envelope(krtShortString, 3, "abc")), krtBlob);
    Values.Add(Variant(Envelope(krtShortString, 0, "")), krtBlob);
    Values.Add(Variant(Envelope(krtInt32, 0, "")), krtBlob);
    EXPECT_EQ(shortString.GetType(&Context), krtShortString);
    EXPECT_EQ(shortString.GetValue(&Context).AsString(), u"abc");
    EXPECT_EQ(empty.GetType(&Context), krtShortString);
    // A ShortString of length 0 keeps its type but yields an empty value.
    EXPECT_TRUE(empty.GetValue(&Context).IsEmpty());
    EXPECT_EQ(integer.GetType(&Context), krtInt32);
    // The next execution's envelope is unpacked anew.
    Values.Clear();
    Values.Add(Variant(Envelope(krtShortString, 2, "xy")), krtBlob);
    EXPECT_EQ(shortString.GetValue(&Context).AsString(), u"xy");

    struct Bad {
        std::vector<uint8_t> bytes;
        const char* what;
    };
    std::vector<uint8_t> cut = Envelope(krtShortString, 3, "abc");
    // Dropping the last byte leaves the length at 3 with two bytes of text behind it.
    cut.resize(cut.size() - 1);
    std::vector<uint8_t> noType = Envelope(krtInt32, 0, "");
    noType.resize(8);
    const Bad bad[] = {{Envelope(krtShortString, 4, "abc"), "longer than the bytes left"},
                       {Envelope(krtShortString, -1, ""), "negative length"},
                       {Envelope(krtShortString, 0x7FFFFFFF, "abc"), "huge length"},
                       {Envelope(99, 0, ""), "unknown type"},
                       {cut, "cut short"},
                       {noType, "no type"}};
    for (const Bad& c : bad) {
        TkrSqlParameterValues values;
        values.Add(Variant(c.bytes), krtBlob);
        Statement.Values = &values;
        // The count runs on across the loop: the three parameters above used 0 to 2, so the first
        // probe has index 3 and needs a list of four entries, the next one index 4 and five
        // entries.
        TkrSqlFacParm probe(&Statement);
        // The probe takes the next index; give the list an entry at it.
        while (values.Count() <= probe.ParmIndex()) values.Add(Variant(c.bytes), krtBlob);
        // Searching backwards from position 0 can match at the start alone, so this is a test for
        // the beginning of the message, whose rest may vary.
        EXPECT_EQ(ErrorOf([&] { probe.GetValue(&Context); }).rfind(u"Invalid typed value in parameter ", 0),
                  0u)
            << c.what;
    }
}

TEST_F(ParameterTest, ClientParameterList) {
    TkrSqlParamList params(3);
    params[0].piDataType = krtInt32;
    const int32_t v = 42;
    // The client hands over raw bytes: the four bytes of the int32 as they lie in memory, which
    // must come back as 42.
    params[0].piData.assign(reinterpret_cast<const uint8_t*>(&v), reinterpret_cast<const uint8_t*>(&v) + 4);
    params[1].piDataType = krtWideString;  // no data: NULL
    params[2].piDataType = krtBlob;
    params[2].piData = {9, 8};
    Values.Assign(params);
    Statement.Values = &Values;
    TkrSqlFacParm& a = NewParm();
    TkrSqlFacParm& b = NewParm();
    TkrSqlFacParm& c = NewParm();
    EXPECT_EQ(a.GetValue(&Context).AsInt32(), 42);
    EXPECT_TRUE(b.GetValue(&Context).IsNull());
    EXPECT_EQ(c.GetValue(&Context).BytesRef(), (std::vector<uint8_t>{9, 8}));
}

}  // namespace
}  // namespace kr
