#include "platform/guid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <unordered_set>

#include "platform/com_result.h"
#include "platform/exceptions.h"
#include "platform/text.h"

namespace kr::os {
namespace {

constexpr Guid kSessionRequests = GuidLiteral("{46D1D328-F233-4A87-A3E1-A174196EB260}");

TEST(GuidTest, TextAndByteLayout) {
    EXPECT_EQ(kSessionRequests.D1, 0x46D1D328u);
    EXPECT_EQ(kSessionRequests.D2, 0xF233);
    EXPECT_EQ(kSessionRequests.D3, 0x4A87);
    EXPECT_EQ(kSessionRequests.D4[0], 0xA3);
    EXPECT_EQ(kSessionRequests.D4[7], 0x60);
    EXPECT_EQ(kSessionRequests.ToString(), u"{46D1D328-F233-4A87-A3E1-A174196EB260}");
    EXPECT_EQ(kSessionRequests.ToAsciiString(), "{46D1D328-F233-4A87-A3E1-A174196EB260}");

    uint8_t bytes[Guid::kByteSize];
    kSessionRequests.ToBytes(bytes);
    const uint8_t expected[Guid::kByteSize] = {0x28, 0xD3, 0xD1, 0x46, 0x33, 0xF2, 0x87, 0x4A,
                                               0xA3, 0xE1, 0xA1, 0x74, 0x19, 0x6E, 0xB2, 0x60};
    EXPECT_EQ(0, std::memcmp(bytes, expected, sizeof bytes));
    EXPECT_EQ(Guid::FromBytes(expected), kSessionRequests);
}

TEST(GuidTest, ParseRoundTripsAndAcceptsLowerCase) {
    EXPECT_EQ(Guid::Parse(u"{46d1d328-f233-4a87-a3e1-a174196eb260}"), kSessionRequests);
    EXPECT_EQ(StringToGUID(GUIDToString(kSessionRequests)), kSessionRequests);
    for (int i = 0; i < 20; ++i) {
        const Guid random = Guid::Create();
        EXPECT_EQ(Guid::Parse(random.ToString()), random);
    }
    EXPECT_EQ(Guid::Parse(u"{00000000-0000-0000-0000-000000000000}"), GUID_NULL);
}

TEST(GuidTest, BadTextsAreConversionErrors) {
    const std::u16string_view bad[] = {
        u"",
        u"46D1D328-F233-4A87-A3E1-A174196EB260",     // no braces
        u"{46D1D328-F233-4A87-A3E1-A174196EB26}",    // one digit short
        u"{46D1D328-F233-4A87-A3E1-A174196EB2600}",  // one digit too many
        u"{46D1D328F-233-4A87-A3E1-A174196EB260}",   // hyphen moved
        u"{46D1D328-F233-4A87-A3E1-A174196EB26G}",   // not a digit
        u"{46D1D328-F233-4A87-A3E1-A174196EB26 }",
        u"(46D1D328-F233-4A87-A3E1-A174196EB260)",
        u"{46D1D328-F233-4A87-A3E1-A174196EB2\uFF16\uFF10}",  // full-width digits
        u"{46D1D328-F233-4A87-A3E1\u2010A174196EB260}",
    };
    for (std::u16string_view text : bad) {
        Guid out = kSessionRequests;
        EXPECT_FALSE(Guid::TryParse(text, out)) << Utf16ToUtf8(text);
        EXPECT_EQ(out, kSessionRequests);  // untouched on failure
        try {
            Guid::Parse(text);
            ADD_FAILURE() << Utf16ToUtf8(text);
        } catch (const EConvertError& e) {
            EXPECT_EQ(e.Message(), u"'" + std::u16string(text) + u"' is not a valid GUID value");
        }
    }
}

TEST(GuidTest, CreatedIdentifiersAreRandomVersion4) {
    std::unordered_set<Guid> seen;
    for (int i = 0; i < 1000; ++i) {
        Guid guid;
        ASSERT_TRUE(Guid::TryCreate(guid));
        EXPECT_EQ(guid.D3 >> 12, 4);
        EXPECT_EQ(guid.D4[0] >> 6, 2);
        EXPECT_TRUE(seen.insert(guid).second);
    }
    EXPECT_FALSE(Guid::Create().IsNull());
    EXPECT_TRUE(GUID_NULL.IsNull());
}

TEST(GuidTest, OrderingFollowsTheTextForm) {
    std::vector<Guid> guids;
    for (int i = 0; i < 200; ++i) guids.push_back(Guid::Create());
    guids.push_back(GuidLiteral("{00000001-0000-0000-0000-000000000000}"));
    guids.push_back(GuidLiteral("{00000000-0001-0000-0000-000000000000}"));
    guids.push_back(GuidLiteral("{00000000-0000-0000-0000-000000000001}"));
    std::set<Guid> by_value(guids.begin(), guids.end());
    std::set<std::u16string> by_text;
    for (const Guid& guid : guids) by_text.insert(guid.ToString());
    ASSERT_EQ(by_value.size(), by_text.size());
    auto text = by_text.begin();
    for (const Guid& guid : by_value) EXPECT_EQ(guid.ToString(), *text++);
    EXPECT_TRUE(IsEqualGUID(kSessionRequests, Guid::Parse(kSessionRequests.ToString())));
    EXPECT_FALSE(IsEqualGUID(kSessionRequests, GUID_NULL));
}

TEST(ComResultTest, SuccessAndFailure) {
    EXPECT_TRUE(SUCCEEDED(S_OK));
    EXPECT_TRUE(SUCCEEDED(S_FALSE));
    EXPECT_TRUE(FAILED(E_NOINTERFACE));
    EXPECT_TRUE(FAILED(E_UNEXPECTED));
    // Results travel as their 32-bit patterns.
    EXPECT_EQ(static_cast<uint32_t>(E_INVALIDARG), 0x80070057u);
    EXPECT_EQ(static_cast<uint32_t>(RPC_E_DISCONNECTED), 0x80010108u);
}

}  // namespace
}  // namespace kr::os
