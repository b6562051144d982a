#include "engine/server/session_origin.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/string_list.h"
#include "platform/system_info.h"
#include "platform/text.h"

namespace kr {
namespace {

TEST(SessionOrigin, OnlyAddressesOfThisHostAndTheLocalFormsAreLocal) {
    struct Case {
        std::u16string_view Origin;
        bool Local;
    } cases[] = {
        // This process and the local transports.
        {u"", true},
        {u"direct", true},
        // IPv4 loopback: the whole of 127.0.0.0/8, with or without a port.
        {u"127.0.0.1", true},
        {u"127.0.0.1:4000", true},
        {u"127.255.3.4:65535", true},
        {u"126.255.255.255", false},
        {u"128.0.0.1", false},
        {u"10.1.2.3:4000", false},
        // IPv6 loopback and IPv4 mapped into IPv6.
        {u"::1", true},
        {u"[::1]", true},
        {u"[::1]:4000", true},
        {u"0:0:0:0:0:0:0:1", true},
        {u"::ffff:127.0.0.1", true},
        {u"[::ffff:127.0.0.2]:80", true},
        {u"::ffff:10.0.0.1", false},
        {u"::2", false},
        {u"[2001:db8::1]:4000", false},
        // Host names and texts that do not parse, whatever they start with.
        {u"127.evil.example", false},
        {u"127.0.0.1.example", false},
        {u"127.0.0.1:80:80", false},
        {u"127.0.0.1:", false},
        {u"127.0.0.1:99999", false},
        {u"127.0.0.1:4000x", false},
        {u"127.1", false},
        {u"0x7f.0.0.1", false},
        {u" 127.0.0.1", false},
        {u"[::1", false},
        {u"[::1]x", false},
        {u"::1.example", false},
        {u"client.example", false},
        {u"127.0.0.\u0661", false},
        {u"directly", false},
    };
    for (const Case& c : cases) EXPECT_EQ(krIsLocalOrigin(c.Origin), c.Local) << os::Utf16ToUtf8(c.Origin);
    // The local transports report this computer's name; "localhost" is a name like any other.
    EXPECT_TRUE(krIsLocalOrigin(os::ComputerName()));
    if (!os::CaseFoldEquals(os::ComputerName(), u"localhost")) {
        EXPECT_FALSE(krIsLocalOrigin(u"localhost"));
    }
    EXPECT_TRUE(krIsLocalSession(nullptr));
}

}  // namespace
}  // namespace kr
