/*
 * The parameter and switch searches are tested on fixed lists, without touching the process-wide
 * one. Only the last test replaces that shared list, and it puts the old one back.
 */
#include "engine/foundation/command_line.h"

#include <gtest/gtest.h>

namespace kr {
namespace {

using Params = std::vector<std::u16string>;

TEST(CommandLine, FindsParametersByName) {
    struct Case {
        Params params;
        std::u16string name;
        bool found;
        std::u16string value;
    };
    const Case cases[] = {
        {{u"/CONFIG:C:\\Data"}, u"CONFIG", true, u"C:\\Data"},
        {{u"-config:/srv/kr"}, u"CONFIG", true, u"/srv/kr"},
        {{u"-CONFIG"}, u"CONFIG", false, u""},
        {{u"/CONFIGX:1", u"/CONFIG:2"}, u"CONFIG", false, u""},  // the first match ends the search
        {{u"", u"plain", u"+CONFIG:1", u"/CONFIG:2"}, u"CONFIG", true, u"2"},
        {{u"/CONFIG:"}, u"CONFIG", false, u""},
        {{u"/CONF"}, u"CONFIG", false, u""},
        {{}, u"CONFIG", false, u""},
    };
    for (const Case& c : cases) {
        // Starting from a non-empty string makes the cases that find nothing also prove that the
        // output is cleared.
        std::u16string value = u"stale";
        EXPECT_EQ(krFindCmdLineParam(c.params, c.name, krDefaultSwitchChars, true, value), c.found);
        EXPECT_EQ(value, c.value);
    }
}

TEST(CommandLine, CaseAndSwitchCharacterOptions) {
    Params params{u"xNAME:v", u"/name:lower"};
    std::u16string value;
    EXPECT_TRUE(krFindCmdLineParam(params, u"NAME", u"", false, value));  // any first character
    EXPECT_EQ(value, u"v");
    // The list differs from the name only in case, so the result here depends on aIgnoreCase being
    // false.
    EXPECT_FALSE(krFindCmdLineParam(Params{u"/name:lower"}, u"NAME", u"/", false, value));
    EXPECT_TRUE(
        krFindCmdLineParam(Params{u"/NAME:"}, u"NAME", u"/", false, value));  // case-sensitive: empty ok
    EXPECT_EQ(value, u"");
}

TEST(CommandLine, Switches) {
    // Two near misses for SILENT: one has a character too many, the other lacks a switch
    // character.
    Params params{u"/interactive", u"-SILENTX", u"SILENT"};
    EXPECT_TRUE(krFindCmdLineSwitch(params, u"INTERACTIVE"));
    EXPECT_FALSE(krFindCmdLineSwitch(params, u"SILENT"));
    EXPECT_FALSE(krFindCmdLineSwitch(params, u"INTER"));
}

TEST(CommandLine, ProcessParametersCanBeReplaced) {
    // The list outlives this test, so the copy is needed to keep the replacement from reaching
    // tests that run later. The final check assumes that the test program itself was not started
    // with a debug switch.
    Params saved = krCommandLineParams();
    krSetCommandLineParams({u"-SERVICENAME:Other", u"/DEBUG"});
    std::u16string value;
    EXPECT_TRUE(krFindCmdLineParam(u"servicename", value));
    EXPECT_EQ(value, u"Other");
    EXPECT_TRUE(krFindCmdLineSwitch(u"debug"));
    krSetCommandLineParams(saved);
    EXPECT_FALSE(krFindCmdLineSwitch(u"debug"));
}

}  // namespace
}  // namespace kr
