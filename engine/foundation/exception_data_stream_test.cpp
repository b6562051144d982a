/*
 * Builds trees of exception data, turns them into transport text or raw bytes and checks what
 * decoding gives back. SampleTree supplies the data and ExpectSameTree compares two trees level by
 * level. Transport and DecodeCode write input by hand through a TkrWriter, which lets the tests
 * produce texts that the encoder would not, such as unknown kinds or overlong containers. Two
 * tests pin exact bytes, since peers have to read the same form, and the last one follows a tree
 * through the message of an EkrBaseException.
 */
#include "engine/foundation/exception_data_stream.h"

#include <gtest/gtest.h>

#include "engine/foundation/base64.h"
#include "engine/foundation/error_code_test_support.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/exceptions.h"
#include "engine/foundation/typed_values.h"
#include "platform/text.h"
#include "platform/variant.h"

namespace kr {
namespace {

// The values are picked for their encodings: 255 no longer fits a signed byte, 4294967296 is 2^32
// and needs 64 bits, -70000 lies outside the 16-bit range, and 0.125 is exact in binary, so that
// no rounding can blur the comparison. The text holds a line break and a non-ASCII letter.
Ref<IkrExceptionDataContainer> SampleTree() {
    Ref<IkrExceptionDataContainer> root = krCreateExceptionDataContainer(u"ExceptionData", nullptr, {});
    root->AddValue(u"Text", u"line one\r\nline two \u00E9");
    root->AddValue(u"Small", int64_t{255});
    root->AddValue(u"Large", int64_t{4294967296});
    root->AddValue(u"Negative", int64_t{-70000});
    root->AddValue(u"Flag", true);
    root->AddValue(u"Ratio", 0.125);
    root->AddValue(u"Variant", os::Variant(u"v"));
    root->AddValue(u"NullVariant", os::Variant::Null());
    Ref<IkrExceptionDataContainer> child = root->AddContainer(u"Session");
    child->AddValue(u"ID", int64_t{42});
    child->AddContainer(u"Empty");
    // Follows the nested container on purpose: a reader that mishandles the end of the "Session"
    // list, or of the empty list inside it, would lose this value or attach it to the wrong
    // parent.
    root->AddValue(u"After", u"last");
    return root;
}

// Recurses through containers in child order, so the order of the values counts as well as their
// content. An ASSERT that fails leaves just the current call; the callers go on with the remaining
// siblings.
void ExpectSameTree(const IkrExceptionDataValue& a, const IkrExceptionDataValue& b) {
    ASSERT_EQ(a.GetValueType(), b.GetValueType());
    EXPECT_EQ(a.GetName(), b.GetName());
    if (a.GetValueType() != edvContainer) {
        // Two variants can print the same text and still differ in type, hence the separate type
        // check. For a null variant the type is all that is compared.
        if (a.GetValueType() == edvVariant) {
            EXPECT_EQ(a.AsVariant().Type(), b.AsVariant().Type());
            if (!a.AsVariant().IsNull()) {
                EXPECT_EQ(a.AsString(), b.AsString());
            }
        } else {
            EXPECT_EQ(a.AsString(), b.AsString());
        }
        return;
    }
    // AsContainer is not a const method, so the cast is needed to walk trees passed by const
    // reference. Nothing is modified here.
    Ref<IkrExceptionDataContainer> x = const_cast<IkrExceptionDataValue&>(a).AsContainer();
    Ref<IkrExceptionDataContainer> y = const_cast<IkrExceptionDataValue&>(b).AsContainer();
    ASSERT_EQ(x->GetValueCount(), y->GetValueCount());
    // The ASSERT on the counts has to come first, because GetValue raises an error for an index
    // past the end.
    for (int i = 0; i < x->GetValueCount(); ++i) ExpectSameTree(*x->GetValue(i), *y->GetValue(i));
}

uint32_t CodeOf(const std::function<void()>& action) { return test_support::RaisedErrorCode(action); }

std::u16string Transport(const std::function<void(TkrWriter&)>& write) {
    TkrAnsiStringStream stream;
    {
        TkrWriter writer(stream);
        write(writer);
        // The writer buffers its output: without the flush the stream could still lack the last
        // bytes when DataString is read after the block.
        writer.FlushBuffer();
    }
    return os::AsciiToUtf16(StrTobase64(stream.DataString()));
}

TEST(ExceptionDataStream, TreeRoundTrips) {
    Ref<IkrExceptionDataContainer> tree = SampleTree();
    std::u16string text = krEncodeExceptionDataValue(*tree, 41200);
    Ref<IkrExceptionDataValue> back = krDecodeExceptionDataText(text);
    ExpectSameTree(*tree, *back);
    EXPECT_EQ(back->ToString(), tree->ToString());
    // The decoded value is a root of its own, with no link to the tree it was made from.
    EXPECT_EQ(back->GetParent(), nullptr);
    // The installed codec serves the values' own Encode and the shared decoder.
    EXPECT_EQ(tree->Encode(41200), text);
    ExpectSameTree(*tree, *krDecodeExceptionDataValue(text));
}

// Pins the binary form without the transport header. 255 takes the 16-bit form 0x03 0xFF 0x00, low
// byte first, because a signed byte ends at 127. Each container closes its list with one 0x00, so
// the output ends in two of them: one for "E", one for "C".
TEST(ExceptionDataStream, BinaryFormIsTheTypedValueForm) {
    Ref<IkrExceptionDataContainer> root = krCreateExceptionDataContainer(u"C", nullptr, {});
    root->AddValue(u"A", int64_t{255});
    root->AddContainer(u"E");
    os::BytesStream stream;
    {
        TkrWriter writer(stream);
        krSaveExceptionDataValue(*root, writer, 1);
        writer.FlushBuffer();
    }
    const std::vector<uint8_t> expected = {
        0x02, 0x05, 0x06, 0x01, 'C', 0x01,              // kind 5, name "C", list
        0x02, 0x01, 0x06, 0x01, 'A', 0x03, 0xFF, 0x00,  // kind 1, "A", 255 as a 16-bit integer
        0x02, 0x05, 0x06, 0x01, 'E', 0x01, 0x00,        // an empty container: kind, name, list start and end
        0x00};
    EXPECT_EQ(stream.Bytes(), expected);
}

TEST(ExceptionDataStream, RootValuesOfEveryKindDecode) {
    Ref<IkrExceptionDataContainer> holder = krCreateExceptionDataContainer(u"", nullptr, {});
    holder->AddValue(u"S", u"x");
    holder->AddValue(u"I", int64_t{-1});
    holder->AddValue(u"F", 2.5);
    for (int i = 0; i < holder->GetValueCount(); ++i) {
        // Encodes a child by itself: the text holds that value and nothing of its holder, and
        // decoding makes it a root although it is no container.
        Ref<IkrExceptionDataValue> back =
            krDecodeExceptionDataText(krEncodeExceptionDataValue(*holder->GetValue(i), 7));
        ExpectSameTree(*holder->GetValue(i), *back);
    }
}

TEST(ExceptionDataStream, IdentifierIgnoresCase) {
    std::u16string text = Transport([](TkrWriter& w) {
        // Written by hand because the encoder produces the upper-case identifier. The body follows
        // the order the decoder expects: version 1, kind 0 for a string, the name, then the value.
        w.WriteIdent(u"edv");
        w.WriteInteger(1);
        w.WriteInteger(0);
        w.WriteString(u"Name");
        w.WriteString(u"Value");
    });
    Ref<IkrExceptionDataValue> value = krDecodeExceptionDataText(text);
    EXPECT_EQ(value->GetName(), u"Name");
    EXPECT_EQ(value->AsString(), u"Value");
}

// The error code of decoding a transport text made of the identifier, version 1 and the body.
uint32_t DecodeCode(std::u16string_view identifier, const std::function<void(TkrWriter&)>& body) {
    // The body writes everything after the version, so each caller decides where the data becomes
    // invalid or simply stops.
    std::u16string text = Transport([&](TkrWriter& w) {
        w.WriteIdent(identifier);
        w.WriteInteger(1);
        body(w);
    });
    return CodeOf([&] { krDecodeExceptionDataText(text); });
}

TEST(ExceptionDataStream, BadTextsAreRefused) {
    // Nothing follows the version here, yet the expected code is that of an incompatible stream
    // and not a read error: the identifier has to be judged before a value is read.
    EXPECT_EQ(DecodeCode(u"EDX", [](TkrWriter&) {}), DBIERR_KR_INCOMPATSTREAM);
    EXPECT_EQ(DecodeCode(u"EDV",
                         [](TkrWriter& w) {
                             // The kinds run from 0 to 5, so 6 is the first number past the end.
                             w.WriteInteger(6);  // no such kind
                             w.WriteString(u"N");
                         }),
              DBIERR_KR_INCOMPATSTREAM);
    // Nesting beyond the limit: a chain of containers, each the only child of the one before.
    EXPECT_EQ(DecodeCode(u"EDV",
                         [](TkrWriter& w) {
                             // Writes 65 open lists for a limit of 64 and closes none. The depth
                             // check therefore has to strike before the reader runs out of data,
                             // or a different error would come back.
                             for (int i = 0; i < krMaxExceptionDataDepth + 1; ++i) {
                                 w.WriteInteger(5);
                                 w.WriteString(u"c");
                                 w.WriteListBegin();
                             }
                         }),
              DBIERR_KR_INCOMPATSTREAM);
    // Too many values in one container.
    EXPECT_EQ(DecodeCode(u"EDV",
                         [](TkrWriter& w) {
                             w.WriteInteger(5);
                             w.WriteString(u"c");
                             w.WriteListBegin();
                             // The container counts as a value too: with 100000 children the total
                             // is 100001, one above the limit. The list is closed properly, which
                             // leaves the count as the sole reason to refuse it.
                             for (int i = 0; i < krMaxExceptionDataValues; ++i) {
                                 w.WriteInteger(2);
                                 w.WriteString(u"");
                                 w.WriteBoolean(true);
                             }
                             w.WriteListEnd();
                         }),
              DBIERR_KR_INCOMPATSTREAM);
    // A truncated tree fails with the reader's error; bad Base64 with its own.
    std::u16string whole = krEncodeExceptionDataValue(*SampleTree(), 1);
    // The cut is made in the decoded bytes, which are then encoded again. Halving the text itself
    // could break the Base64, and the test would no longer reach the reader's error.
    std::string bytes = Base64ToStr(os::Utf16ToAscii(whole));
    bytes.resize(bytes.size() / 2);
    EXPECT_THROW(krDecodeExceptionDataText(os::AsciiToUtf16(StrTobase64(bytes))), os::EReadError);
    EXPECT_THROW(krDecodeExceptionDataText(u"not base64!"), os::Exception);
}

// Pins the whole transport text for three versions, one for each integer size: 1 fits a byte, 300
// is 0x012C and is stored as 2C 01, and 41200 is 0xA0F0, above the signed 16-bit maximum of 32767,
// so it takes four bytes. The value's own bytes are the same in all three cases.
TEST(ExceptionDataStream, TransportFormIsByteExact) {
    Ref<IkrExceptionDataContainer> holder = krCreateExceptionDataContainer(u"", nullptr, {});
    holder->AddValue(u"N", u"v");
    // The identifier "EDV", the version in its smallest integer form, then the value.
    const std::string header = {0x07, 0x03, 'E', 'D', 'V'},
                      value = {0x02, 0x00, 0x06, 0x01, 'N', 0x06, 0x01, 'v'};
    const struct {
        int32_t version;
        std::string bytes;
    } cases[] = {
        {1, {0x02, 0x01}},
        {300, {0x03, 0x2C, 0x01}},
        {41200, {0x04, '\xF0', '\xA0', 0x00, 0x00}},
    };
    for (const auto& c : cases) {
        const std::u16string text = krEncodeExceptionDataValue(*holder->GetValue(0), c.version);
        EXPECT_EQ(text, os::AsciiToUtf16(StrTobase64(header + c.bytes + value))) << c.version;
    }
}

TEST(ExceptionDataStream, ExceptionTextCarriesTheTree) {
    Ref<IkrExceptionDataContainer> tree = SampleTree();
    // The tree travels as a custom detail inside the message text. The constructor has to take the
    // block out, decode it and leave "failed" as the error string.
    std::u16string text = u"failed" + kreCustomInfo(u"$ExceptionData$", tree->Encode(41200));
    EkrBaseException e(10255, text);
    ASSERT_NE(e.ExceptionDataIfAny(), nullptr);
    ExpectSameTree(*tree, *e.ExceptionDataIfAny());
    EXPECT_EQ(e.GetErrorString(), u"failed");
    EXPECT_EQ(e.CustomInfos().IndexOfName(u"$ExceptionData$"), -1);

    // A value that is not a container is no exception data; the detail goes all the same.
    EkrBaseException single(10255,
                            u"failed" + kreCustomInfo(u"$ExceptionData$", tree->GetValue(0)->Encode(1)));
    EXPECT_EQ(single.ExceptionDataIfAny(), nullptr);
    EXPECT_EQ(single.CustomInfos().IndexOfName(u"$ExceptionData$"), -1);
}

}  // namespace
}  // namespace kr
